# Shared by the end-to-end scripts that run TLS servers: ports and an nginx configuration.
# Sourced; needs `ss` (iproute2).

# wait_for_port PORT: true once something listens on PORT (within 30 s).
wait_for_port() {
  for _ in $(seq 1 300); do
    [ -n "$(ss -ltnH "sport = :$1" 2>/dev/null)" ] && return 0
    sleep 0.1
  done
  return 1
}

# free_port: a port nothing listens on now (other tests pick ports too).
free_port() {
  local candidate
  while :; do
    candidate=$((20000 + RANDOM % 20000))
    [ -z "$(ss -ltnH "sport = :$candidate" 2>/dev/null)" ] && echo "$candidate" && return
  done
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
