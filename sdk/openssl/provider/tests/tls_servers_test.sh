#!/usr/bin/env bash
# Apache httpd (event MPM: threads in forked children; prefork: a process per connection) and
# HAProxy (many threads in one worker process forked by its master) serve TLS with HSM keys,
# loading the module through openssl.cnf as their users set it up: TLS 1.2 and 1.3 handshakes with
# RSA-2048 and P-256 keys checked against the cluster's CA, many handshakes at once each signed
# on the HSMs, a graceful reload, and an HSM stopped while handshakes run. A server whose binary
# is missing is skipped.
#
#   tls_servers_test.sh MODULE SIM_SCRIPT
#
# Runs on a private simulated cluster (its HSMs are stopped here).
set -uo pipefail
module="$1"
sim="$2"
# shellcheck source=tls_helpers.sh
. "$(dirname "$0")/tls_helpers.sh"
work="$(mktemp -d)"
own="$work/cluster"
cleanup() {
  [ -f "$work/apache/httpd.pid" ] && kill "$(cat "$work/apache/httpd.pid")" 2>/dev/null
  [ -n "${haproxy_pid:-}" ] && kill "$haproxy_pid" 2>/dev/null
  [ -d "$own" ] && "$sim" stop "$own" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
limit=$((600 * ${KESTRION_SLOWDOWN:-1})) # tenths of a second: only catches a hang

"$sim" start 3 "$own" >/dev/null || { echo "FAIL: no simulated cluster"; exit 1; }
module_env "$sim" "$module" "$own" "$work/openssl.cnf"
keys="$own/keys"
ca="$own/ca.pem" # issued every key's certificate
types=(rsa2048 ec-p256)
for type in "${types[@]}"; do
  "$sim" key "$own" "$type" "$type" >/dev/null || fail "sim-cluster.sh key $type"
done
export OPENSSL_CONF="$work/openssl.cnf" # the servers' own environment; clients run `stock`
ctl() { "$sim" ctl "$own" "$1"; }
signatures() { # made by the cluster since the last stats_reset
  ctl '{"cmd":"stats"}' | python3 -c 'import json,sys; print(sum(h["signatures"] for h in json.load(sys.stdin)["hsms"]))'
}

# handshake PORT PROTOCOL: one full handshake by a client without the module, which checks the
# server's chain against the cluster's CA and so its signature made on the HSMs. Its output is in
# $client_out.
client_out="$work/client.out"
handshake() {
  echo Q | stock timeout $((60 * ${KESTRION_SLOWDOWN:-1})) openssl s_client -connect "127.0.0.1:$1" \
    "-tls$2" -CAfile "$ca" -verify_return_error >"$client_out" 2>&1
}

# await PORT: waits until the server on PORT completes a handshake (its workers may come later
# than its listener).
await() {
  for _ in $(seq 1 "$limit"); do
    handshake "$1" 1_3 && return 0
    sleep 0.1
  done
  return 1
}

# handshakes NAME PORT...: TLS 1.3 and 1.2 with the key behind each PORT.
handshakes() {
  local name="$1" port protocol
  shift
  for port in "$@"; do
    for protocol in 1_3 1_2; do
      if handshake "$port" "$protocol"; then
        pass
      else
        fail "$name, port $port, TLS ${protocol/_/.}: $(tail -3 "$client_out")"
      fi
    done
  done
}

# burst PORT...: 8 clients at once, 50 handshakes each, spread over the ports; prints how many
# succeeded. Failures' output goes to $work/burst.err.
burst() {
  local ports=("$@") client
  : >"$work/burst.err"
  for client in 0 1 2 3 4 5 6 7; do
    (
      ok=0
      client_out="$work/client.$client.out"
      port="${ports[$((client % ${#ports[@]}))]}"
      for i in $(seq 1 50); do
        if handshake "$port" "$([ $((i % 2)) = 0 ] && echo 1_2 || echo 1_3)"; then
          ok=$((ok + 1))
        else
          tail -2 "$client_out" >>"$work/burst.err"
        fi
      done
      echo "$ok" >"$work/burst.$client"
    ) &
  done
  wait
  cat "$work"/burst.[0-7] | awk '{ n += $1 } END { print n }'
}

# concurrent NAME PORT...: 400 handshakes at once all succeed, each with one HSM signature.
concurrent() {
  local name="$1" ok made
  shift
  ctl '{"cmd":"stats_reset"}' >/dev/null
  ok="$(burst "$@")"
  made="$(signatures)"
  if [ "$ok" = 400 ] && [ "$made" = 400 ]; then
    pass
  else
    fail "$name: $ok of 400 concurrent handshakes, $made HSM signatures: $(sort "$work/burst.err" | uniq -c | head -5)"
  fi
}

# outage NAME PORT...: an HSM stopped while handshakes run; every one succeeds through the others.
outage() {
  local name="$1" ok
  shift
  ctl '{"cmd":"stats_reset"}' >/dev/null
  burst "$@" >"$work/outage.count" &
  local runner=$! made
  # Stop HSM 1 once the handshakes are under way.
  for _ in $(seq 1 "$limit"); do
    made="$(signatures)"
    [ "${made:-0}" -gt 40 ] && break
    sleep 0.1
  done
  ctl '{"cmd":"stop_hsm","hsm":1}' >/dev/null || fail "stopping HSM 1"
  wait "$runner"
  ok="$(cat "$work/outage.count")"
  if [ "$ok" = 400 ]; then
    pass
  else
    fail "$name: $ok of 400 handshakes with an HSM stopped midway: $(sort "$work/burst.err" | uniq -c | head -5)"
  fi
  ctl '{"cmd":"start_hsm","hsm":1}' >/dev/null || fail "starting HSM 1"
}

# ---- Apache httpd ----------------------------------------------------------------------------
apache_modules=/usr/lib/apache2/modules
# write_apache_conf DIR MPM PORT1 PORT2: DIR/httpd.conf serving the RSA key on PORT1 and the
# P-256 key on PORT2; the children run as www-data when started by root, as installed.
write_apache_conf() {
  local dir="$1" mpm="$2" p1="$3" p2="$4"
  {
    cat <<APACHE
ServerRoot $dir
DefaultRuntimeDir $dir
PidFile $dir/httpd.pid
ErrorLog $dir/error.log
LogLevel warn
ServerName localhost
DocumentRoot $dir/htdocs
LoadModule mpm_${mpm}_module $apache_modules/mod_mpm_${mpm}.so
LoadModule authz_core_module $apache_modules/mod_authz_core.so
LoadModule socache_shmcb_module $apache_modules/mod_socache_shmcb.so
LoadModule ssl_module $apache_modules/mod_ssl.so
SSLSessionCache none
SSLProtocol -all +TLSv1.2 +TLSv1.3
APACHE
    if [ "$(id -u)" = 0 ]; then printf 'User www-data\nGroup www-data\n'; fi
    if [ "$mpm" = event ]; then
      printf 'StartServers 2\nServerLimit 4\nThreadsPerChild 8\nMinSpareThreads 8\nMaxSpareThreads 32\nMaxRequestWorkers 32\n'
    else
      # Children end after a few connections, so new ones are forked from the parent all along.
      printf 'StartServers 4\nMinSpareServers 2\nMaxSpareServers 8\nMaxRequestWorkers 16\n'
      printf 'MaxConnectionsPerChild 5\n'
    fi
    local port type
    for pair in "$p1 rsa2048" "$p2 ec-p256"; do
      read -r port type <<<"$pair"
      cat <<APACHE
Listen 127.0.0.1:$port
<VirtualHost 127.0.0.1:$port>
  SSLEngine on
  SSLCertificateFile $keys/$type.crt
  SSLCertificateKeyFile $keys/$type.pem
</VirtualHost>
APACHE
    done
  } >"$dir/httpd.conf"
}
apache_children() { # of the running parent, one a line
  local parent
  parent="$(cat "$work/apache/httpd.pid" 2>/dev/null)" || return 0
  for child in $(cat /proc/"$parent"/task/*/children 2>/dev/null); do echo "$child"; done
}
apache() { apache2 -f "$work/apache/httpd.conf" -d "$work/apache" "$@"; }

# apache_run MPM: starts httpd with MPM, runs the checks, stops it.
apache_run() {
  local mpm="$1" p1 p2 started=no
  mkdir -p "$work/apache/htdocs"
  echo ok >"$work/apache/htdocs/ok.txt"
  # The children (www-data) read the document; the cluster's files stay root's.
  chmod 711 "$work" && chmod -R a+rX "$work/apache"
  for _ in 1 2 3 4 5; do
    p1="$(free_port)"
    p2="$(free_port)"
    [ "$p1" = "$p2" ] && continue
    write_apache_conf "$work/apache" "$mpm" "$p1" "$p2"
    rm -f "$work/apache/error.log"
    if apache -k start 2>"$work/apache/start.err"; then
      # The parent has bound the ports before it returns; a clash shows in its log as it ends.
      for _ in $(seq 1 "$limit"); do
        [ -s "$work/apache/httpd.pid" ] && break
        sleep 0.1
      done
      if await "$p1"; then
        started=yes
        break
      fi
    fi
    grep -q "Address already in use" "$work/apache/start.err" "$work/apache/error.log" 2>/dev/null || break
  done
  if [ "$started" != yes ]; then
    fail "apache ($mpm) did not serve: $(tail -5 "$work/apache/start.err" "$work/apache/error.log" 2>&1)"
    return
  fi
  handshakes "apache ($mpm)" "$p1" "$p2"
  local body
  body="$(stock curl -s --cacert "$ca" --resolve "localhost:$p2:127.0.0.1" "https://localhost:$p2/ok.txt")"
  if [ "$body" = ok ]; then pass; else fail "apache ($mpm): curl got '$body'"; fi
  concurrent "apache ($mpm)" "$p1" "$p2"

  # A graceful restart: the parent loads its keys again, new children serve.
  local old alive
  old="$(apache_children)"
  if apache -k graceful 2>>"$work/apache/start.err"; then
    for _ in $(seq 1 "$limit"); do
      alive=0
      for pid in $old; do kill -0 "$pid" 2>/dev/null && alive=1; done
      [ "$alive" = 0 ] && break
      sleep 0.1
    done
    [ "$alive" = 0 ] || fail "apache ($mpm): children of before the graceful restart still run"
    if await "$p1"; then
      handshakes "apache ($mpm) after a graceful restart" "$p1" "$p2"
      concurrent "apache ($mpm) after a graceful restart" "$p1" "$p2"
    else
      fail "apache ($mpm) did not serve after a graceful restart: $(tail -5 "$work/apache/error.log")"
    fi
  else
    fail "apache ($mpm) graceful restart: $(tail -3 "$work/apache/start.err")"
  fi
  outage "apache ($mpm)" "$p1" "$p2"

  local parent
  parent="$(cat "$work/apache/httpd.pid")"
  apache -k stop 2>/dev/null
  for _ in $(seq 1 "$limit"); do
    kill -0 "$parent" 2>/dev/null || break
    sleep 0.1
  done
  if grep -E "AH[0-9]+: .*(segmentation|exit signal)" "$work/apache/error.log"; then
    fail "apache ($mpm): a child crashed"
  fi
  rm -f "$work/apache/httpd.pid"
}

if command -v apache2 >/dev/null && [ -f "$apache_modules/mod_ssl.so" ]; then
  apache_run event
  apache_run prefork
else
  echo "SKIP: apache2 with mod_ssl is not installed"
fi

# ---- HAProxy ---------------------------------------------------------------------------------
# write_haproxy_conf DIR PORT1 PORT2: 4 threads answering "ok" over HTTPS, the RSA key on PORT1
# and the P-256 key on PORT2 (each certificate file holds its key too, as HAProxy takes them).
write_haproxy_conf() {
  local dir="$1" p1="$2" p2="$3"
  cat >"$dir/haproxy.cfg" <<HAPROXY
global
  nbthread 4
  pidfile $dir/haproxy.pid
defaults
  mode http
  timeout connect 5s
  timeout client 30s
  timeout server 30s
frontend rsa
  bind 127.0.0.1:$p1 ssl crt $dir/rsa2048.pem
  http-request return status 200 content-type text/plain string ok
frontend ec
  bind 127.0.0.1:$p2 ssl crt $dir/ec-p256.pem
  http-request return status 200 content-type text/plain string ok
HAPROXY
}
haproxy_workers() { # of the master, one a line
  for child in $(cat /proc/"$haproxy_pid"/task/*/children 2>/dev/null); do echo "$child"; done
}

if command -v haproxy >/dev/null; then
  dir="$work/haproxy"
  mkdir -p "$dir"
  for type in "${types[@]}"; do cat "$keys/$type.crt" "$keys/$type.pem" >"$dir/$type.pem"; done
  started=no
  for _ in 1 2 3 4 5; do
    p1="$(free_port)"
    p2="$(free_port)"
    [ "$p1" = "$p2" ] && continue
    write_haproxy_conf "$dir" "$p1" "$p2"
    # Master-worker mode in the foreground: the master loads the keys, then forks the worker.
    haproxy -W -f "$dir/haproxy.cfg" >"$dir/haproxy.log" 2>&1 &
    haproxy_pid=$!
    if await "$p1"; then
      started=yes
      break
    fi
    kill "$haproxy_pid" 2>/dev/null
    wait "$haproxy_pid" 2>/dev/null
    haproxy_pid=""
    grep -q "cannot bind\|Address already in use" "$dir/haproxy.log" || break
  done
  if [ "$started" = yes ]; then
    handshakes haproxy "$p1" "$p2"
    concurrent haproxy "$p1" "$p2"
    # A reload: the master runs itself again, loads the keys again and forks a new worker; the
    # old one ends once idle.
    old="$(haproxy_workers)"
    kill -USR2 "$haproxy_pid"
    for _ in $(seq 1 "$limit"); do
      alive=0
      for pid in $old; do kill -0 "$pid" 2>/dev/null && alive=1; done
      [ "$alive" = 0 ] && [ -n "$(haproxy_workers)" ] && break
      sleep 0.1
    done
    if [ "$alive" = 0 ] && await "$p1"; then
      handshakes "haproxy after a reload" "$p1" "$p2"
      concurrent "haproxy after a reload" "$p1" "$p2"
    else
      fail "haproxy did not serve after a reload: $(tail -5 "$dir/haproxy.log")"
    fi
    outage haproxy "$p1" "$p2"
    kill "$haproxy_pid" 2>/dev/null
    wait "$haproxy_pid" 2>/dev/null
    haproxy_pid=""
    # The master reports how each worker ended: after the reload and when stopped, none crashed.
    if grep -E "worker .* exited with code ([^01]|1[^4]|14[^3])" "$dir/haproxy.log"; then
      fail "haproxy: a worker crashed"
    fi
  else
    fail "haproxy did not serve: $(tail -5 "$dir/haproxy.log")"
  fi
else
  echo "SKIP: haproxy is not installed"
fi

echo "TLS servers: $passed passed, $failed failed"
[ "$failed" = 0 ]
