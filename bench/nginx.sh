# Sourced by the benchmark scripts: serves a folder with nginx on a free loopback port, in the
# foreground of a process of its own, with a configuration under the given work folder.
#
#   start_nginx <work folder> <served folder>   sets nginx_pid and nginx_url (http://127.0.0.1:PORT)
#   stop_nginx
# nginx's workers run as an unprivileged user: the served files must be readable by all.

start_nginx() {
    nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    mkdir -p "$1/nginx"
    cat >"$1/nginx/nginx.conf" <<CONF
worker_processes 2;
daemon off;
pid $1/nginx/nginx.pid;
error_log $1/nginx/error.log;
events { worker_connections 1024; }
http {
    access_log off;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 100000;
    client_body_temp_path $1/nginx/body;
    proxy_temp_path $1/nginx/proxy;
    fastcgi_temp_path $1/nginx/fastcgi;
    uwsgi_temp_path $1/nginx/uwsgi;
    scgi_temp_path $1/nginx/scgi;
    server {
        listen 127.0.0.1:$nginx_port;
        root $2;
    }
}
CONF
    /usr/sbin/nginx -p "$1/nginx" -c "$1/nginx/nginx.conf" &
    nginx_pid=$!
    nginx_url="http://127.0.0.1:$nginx_port"
    n=0
    until curl -s -o /dev/null "$nginx_url/" 2>/dev/null || [ $n -ge 100 ]; do
        sleep 0.1; n=$((n + 1))
    done
}

stop_nginx() {
    if [ -n "${nginx_pid:-}" ]; then
        kill "$nginx_pid" 2>/dev/null || true
        wait "$nginx_pid" 2>/dev/null || true
        nginx_pid=
    fi
}
