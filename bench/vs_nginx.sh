#!/usr/bin/env bash
# GET "/api/health" of the real vornix, signed in through the session gate, next to nginx serving a
# 60-byte JSON file (workers auto), in one run on loopback: wrk at one and at 64 connections, 2 s of
# warm-up and 8 s measured each. Prints both servers' figures and vornix's share of nginx's, so the
# figure doesn't depend on the machine of the day.
#   bench/vs_nginx.sh [path/to/vornix]    (needs wrk, nginx and curl: apt-get install wrk nginx curl)
#   ROUNDS=3 bench/vs_nginx.sh            repeats the measurement, each round both servers in turn
set -euo pipefail
cd "$(dirname "$0")/.."
VORNIX=$(realpath "${1:-build/server/vornix}")
ROUNDS=${ROUNDS:-1}
for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || { echo "needs $tool (apt-get install wrk nginx curl)" >&2; exit 1; }
done

dir=$(mktemp -d /tmp/vorn-vs-nginx.XXXXXX)
chmod 755 "$dir"  # nginx workers run as another account and read the file through it
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# nginx: the file, a configuration of its own, no logs; connections kept alive as long as vornix keeps them.
mkdir -p "$dir/www" "$dir/nginx"
printf '{"uptimeMs":123456,"health":[],"note":"sixty bytes of json.."}' > "$dir/www/health.json"
nginx_port=$(free_port)
cat > "$dir/nginx/nginx.conf" <<EOF
worker_processes auto;
daemon off;
pid $dir/nginx/nginx.pid;
error_log $dir/nginx/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $dir/nginx/body;
  proxy_temp_path $dir/nginx/proxy;
  fastcgi_temp_path $dir/nginx/fastcgi;
  uwsgi_temp_path $dir/nginx/uwsgi;
  scgi_temp_path $dir/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $dir/www;
    location = /api/health { default_type application/json; try_files /health.json =404; }
  }
}
EOF
nginx -c "$dir/nginx/nginx.conf" -e "$dir/nginx/error.log" &
pids+=($!)

# vornix: a data folder of its own with one login; sign in once and reuse the cookie.
data="$dir/vornix"
mkdir -p "$data/drivers" "$data/models" "$data/images"
export VORN_CONFIG="$data/config.json" VORN_ADMIN_FILE="$data/admin.json" VORN_DRIVERS="$data/drivers" \
  VORN_MODELS_DIR="$data/models" VORN_IMAGES_DIR="$data/images" VORN_BINDINGS="$data/bindings.json" \
  VORN_CAMERAS="$data/cameras.json" VORN_MACROS="$data/macros.json" VORN_AUTOMATIONS="$data/automations.json" \
  VORN_SETTINGS="$data/settings.json" VORN_VAPID_FILE="$data/vapid_keys.json" \
  VORN_PUSH_SUBS_FILE="$data/push_subscriptions.json"
unset PORT ADMIN_USER ADMIN_PASSWORD VORN_PUBLIC_DIR VORN_PROXIES
"$VORNIX" set-login --user bench --password bench-password >/dev/null
(cd "$data" && exec "$VORNIX" --port 0 > "$data/out.log" 2>&1) &
pids+=($!)
for _ in $(seq 600); do
  vornix_port=$(sed -n 's/.*listening on :\([0-9]*\).*/\1/p' "$data/out.log" | head -1)
  [[ -n "$vornix_port" ]] && break
  sleep 0.1
done
[[ -n "${vornix_port:-}" ]] || { echo "vornix did not start:"; cat "$data/out.log"; exit 1; } >&2
cookie=$(curl -s -D - -o /dev/null -H 'Content-Type: application/json' \
  --data '{"username":"bench","password":"bench-password"}' "http://127.0.0.1:$vornix_port/api/login" |
  sed -n 's/^[Ss]et-[Cc]ookie: \([^;]*\);.*/\1/p')
[[ -n "$cookie" ]] || { echo "sign-in failed" >&2; exit 1; }
for _ in $(seq 100); do curl -sf -o /dev/null "http://127.0.0.1:$nginx_port/api/health" && break; sleep 0.1; done
status=$(curl -s -o /dev/null -w '%{http_code}' -H "Cookie: $cookie" "http://127.0.0.1:$vornix_port/api/health")
[[ "$status" == 200 ]] || { echo "vornix answered $status to the signed-in request" >&2; exit 1; }

# One measurement: "requests/s p50_us p99_us".
measure() {  # url connections [cookie]
  local url=$1 c=$2 threads=$(( $2 < 4 ? $2 : 4 ))
  local header=()
  [[ -n "${3:-}" ]] && header=(-H "Cookie: $3")
  wrk -t"$threads" -c"$c" -d2s "${header[@]}" "$url" >/dev/null
  wrk -t"$threads" -c"$c" -d8s --latency "${header[@]}" "$url" | awk '
    function us(v) { if (v ~ /us$/) return v + 0; if (v ~ /ms$/) return v * 1000; if (v ~ /s$/) return v * 1e6; return v }
    $1 == "50%" { p50 = us($2) } $1 == "99%" { p99 = us($2) } $1 == "Requests/sec:" { rps = $2 }
    /Non-2xx/ { bad = 1 }
    END { if (bad) rps = "non-2xx"; printf "%s %.0f %.0f\n", rps, p50, p99 }'
}

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)   cores: $(nproc)"
printf '%-6s %-3s %12s %9s %9s\n' target c "requests/s" "p50 us" "p99 us"
for round in $(seq "$ROUNDS"); do
  for c in 1 64; do
    read -r n_rps n_p50 n_p99 < <(measure "http://127.0.0.1:$nginx_port/api/health" "$c")
    read -r v_rps v_p50 v_p99 < <(measure "http://127.0.0.1:$vornix_port/api/health" "$c" "$cookie")
    printf '%-6s %-3s %12.0f %9s %9s\n' nginx "$c" "$n_rps" "$n_p50" "$n_p99"
    printf '%-6s %-3s %12.0f %9s %9s\n' vornix "$c" "$v_rps" "$v_p50" "$v_p99"
    awk -v c="$c" -v vr="$v_rps" -v nr="$n_rps" -v vp="$v_p50" -v np="$n_p50" \
      'BEGIN { printf "ratio  %-3s   vornix/nginx throughput %.2f   p50 %.2f\n", c, vr / nr, vp / np }'
  done
done
echo "load after:  $(cut -d' ' -f1-3 /proc/loadavg)"
