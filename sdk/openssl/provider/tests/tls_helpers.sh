# Shared by the end-to-end scripts that run TLS servers: ports and an nginx configuration.
# Sourced; needs `ss` (iproute2).

# Limits below only catch a hang; KESTRION_SLOWDOWN (sanitized builds) stretches them.

# The checks' tally (fail, pass) and the module's environment.
# shellcheck source=e2e_helpers.sh
. "$(dirname "${BASH_SOURCE[0]}")/e2e_helpers.sh"

# descendants PID: the process ids of PID's children, grandchildren and so on (from /proc: a fresh
# machine may lack procps).
descendants() {
  local child
  for child in $(cat /proc/"$1"/task/*/children 2>/dev/null); do
    echo "$child"
    descendants "$child"
  done
}

# server_port PID: the TCP port on which process PID (or one it started: PID may be a shell
# running the server) listens, once it does. Servers listen on a port the kernel gives ("-accept
# 127.0.0.1:0"), so the port found is theirs and no other test's. Fails when PID ends first, or
# after 60 s.
server_port() {
  local pid="$1" candidate port
  for _ in $(seq 1 $((600 * ${KESTRION_SLOWDOWN:-1}))); do
    for candidate in "$pid" $(descendants "$pid"); do
      port="$(ss -ltnpH 2>/dev/null |
        awk -v owner="pid=$candidate," 'index($0, owner) { n = split($4, a, ":"); print a[n]; exit }')"
      if [ -n "$port" ]; then
        echo "$port"
        return 0
      fi
    done
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# free_port: a port the kernel hands out as free now. Another test may take it before the caller
# binds it: callers that cannot let the kernel choose at bind time retry on a clash (start_nginx).
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# start_nginx DIR CERT KEY RUNNER [DIRECTIVE...]: writes DIR/nginx.conf (see write_nginx_conf) and
# starts nginx through RUNNER (a command that runs its arguments with the module's environment),
# on another port when the one chosen was taken meanwhile. Sets nginx_port; nginx's standard
# error is in DIR/nginx.err.
start_nginx() {
  local dir="$1" cert="$2" key="$3" runner="$4"
  shift 4
  for _ in 1 2 3 4 5; do
    nginx_port="$(free_port)"
    write_nginx_conf "$dir" "$nginx_port" "$cert" "$key" "$@"
    "$runner" nginx -c "$dir/nginx.conf" -p "$dir" 2>"$dir/nginx.err" && return 0
    grep -q "Address already in use" "$dir/nginx.err" || return 1
  done
  return 1
}

# nginx_workers DIR: the process ids of the workers of the nginx whose pid file is in DIR, one a
# line.
nginx_workers() {
  local master child
  master="$(cat "$1/nginx.pid" 2>/dev/null)" || return 0
  # One a line: the kernel lists them on one line, separated by spaces.
  for child in $(cat /proc/"$master"/task/*/children 2>/dev/null); do echo "$child"; done
}

# reload_nginx DIR RUNNER: reloads the configuration and waits until every worker of before the
# reload has ended (within 60 s), so that what follows is served by new workers.
reload_nginx() {
  local dir="$1" runner="$2" old pid alive
  old="$(nginx_workers "$dir")"
  "$runner" nginx -c "$dir/nginx.conf" -p "$dir" -s reload || return 1
  for _ in $(seq 1 $((600 * ${KESTRION_SLOWDOWN:-1}))); do
    alive=0
    for pid in $old; do kill -0 "$pid" 2>/dev/null && alive=1; done
    [ "$alive" = 0 ] && return 0
    sleep 0.1
  done
  return 1
}

# write_nginx_conf DIR PORT CERT KEY [DIRECTIVE...]: DIR/nginx.conf for 4 workers serving "ok" over
# HTTPS on 127.0.0.1:PORT, passing the module's environment on to the workers (nginx clears it);
# each DIRECTIVE is one more line of the server block. Logs and the pid file stay in DIR.
write_nginx_conf() {
  local dir="$1" port="$2" cert="$3" key="$4"
  shift 4
  mkdir -p "$dir/nginx-logs"
  {
    cat <<NGINX
worker_processes 4;
pid $dir/nginx.pid;
error_log $dir/nginx-logs/error.log;
env KESTRION_PIN;
env KESTRION_CONFIG_FILENAME;
env OPENSSL_CONF;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $dir/nginx-logs;
  server {
    listen 127.0.0.1:$port ssl;
    ssl_certificate $cert;
    ssl_certificate_key $key;
NGINX
    for directive in "$@"; do echo "    $directive"; done
    cat <<NGINX
    location / { return 200 "ok\n"; }
  }
}
NGINX
  } >"$dir/nginx.conf"
}
