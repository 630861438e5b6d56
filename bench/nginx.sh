# Sourced by the benchmark scripts: serves a folder with nginx on a free loopback port, in the
# foreground of a process of its own, with a configuration under the given work folder.
#
#   start_nginx <work folder> <served folder>   sets nginx_pid, nginx_port and nginx_url
#                                               (http://127.0.0.1:PORT); fails when nginx
#                                               cannot be started
#   stop_nginx
# nginx's workers run as an unprivileged user: the served files must be readable by all.

start_nginx() {
    local work=$1 served=$2 attempt n
    mkdir -p "$work/nginx"
    # A random port, another one when it is taken.
    for ((attempt = 0; attempt < 20; attempt++)); do
        nginx_port=$((20000 + RANDOM % 30000))
        cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 2;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
    access_log off;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 100000;
    client_body_temp_path $work/nginx/body;
    proxy_temp_path $work/nginx/proxy;
    fastcgi_temp_path $work/nginx/fastcgi;
    uwsgi_temp_path $work/nginx/uwsgi;
    scgi_temp_path $work/nginx/scgi;
    server {
        listen 127.0.0.1:$nginx_port;
        root $served;
    }
}
CONF
        /usr/sbin/nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" 2>/dev/null &
        nginx_pid=$!
        nginx_url="http://127.0.0.1:$nginx_port"
        for ((n = 0; n < 100; n++)); do
            if curl -s -o /dev/null --max-time 1 "$nginx_url/"; then
                return 0
            fi
            kill -0 "$nginx_pid" 2>/dev/null || break
            sleep 0.1
        done
        stop_nginx
    done
    echo "bench: nginx did not start (see $work/nginx/error.log)" >&2
    return 1
}

stop_nginx() {
    if [ -n "${nginx_pid:-}" ]; then
        kill "$nginx_pid" 2>/dev/null || true
        wait "$nginx_pid" 2>/dev/null || true
        nginx_pid=
    fi
}
