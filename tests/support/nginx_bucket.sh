#!/usr/bin/env bash
# nginx_bucket.sh ROOT PORT PKI_DIR WORK_DIR [RATE]: serves ROOT as
# https://127.0.0.1:PORT/bucket/ (HTTP/2 offered, as CDNs do) in the foreground (nginx
# replaces this shell, so a signal to this process reaches it); RATE (nginx's limit_rate, e.g. 20m) slows each response.
# A ROOT of http://HOST:PORT/BUCKET/ fronts that loopback S3 bucket instead of a folder.
set -euo pipefail
root=$1 port=$2 pki=$3 work=$4 rate=${5:-0}
mkdir -p "$work/tmp"
user=""
[ "$(id -u)" -eq 0 ] && user="user root;"
where="alias $root/;"
case $root in http://*) where="proxy_pass $root; proxy_buffering off;" ;; esac
cat > "$work/nginx.conf" <<CONF
$user
worker_processes 1;
daemon off;
error_log $work/error.log;
pid $work/nginx.pid;
events { worker_connections 64; }
http {
  access_log $work/access.log;
  client_body_temp_path $work/tmp;
  proxy_temp_path $work/tmp;
  fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp;
  scgi_temp_path $work/tmp;
  types { application/json json; application/zip zip; }
  default_type application/octet-stream;
  sendfile on;
  server {
    listen 127.0.0.1:$port ssl http2;
    ssl_certificate $pki/server.pem;
    ssl_certificate_key $pki/server.key;
    location /bucket/ { $where limit_rate $rate; }
  }
}
CONF
exec "$(command -v nginx || echo /usr/sbin/nginx)" -p "$work" -c "$work/nginx.conf"
