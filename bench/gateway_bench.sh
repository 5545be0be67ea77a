#!/bin/bash
# The gateway against Debian's nginx serving the same file on loopback: curl's rate through
# each, and the CPU time per GiB of the serving process (the gateway's own, not the reference
# server's behind it; nginx runs as one process). One run of a few downloads each.
# The gateway's CPU is then split by thread: the threads that last (its I/O threads, which do
# the socket sends, and its workers, which call the stream API's reads) and the threads that
# come and go with each stream (the library client's own receive and delivery threads).
#
#   bench/gateway_bench.sh PATH/TO/halvic [SIZE_MIB] [RUNS]
set -euo pipefail

halvic=${1:?usage: gateway_bench.sh PATH/TO/halvic [SIZE_MIB] [RUNS]}
size_mib=${2:-1024}
runs=${3:-3}
nginx=/usr/sbin/nginx
for program in "$nginx" /usr/bin/curl; do
  [ -x "$program" ] || { echo "gateway_bench: $program is not installed" >&2; exit 77; }
done

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/media" "$work/nginx"
head -c "$((size_mib << 20))" /dev/urandom >"$work/media/film.bin"

wait_for() {  # FILE PATTERN: the first match's first group, once it appears
  local i
  for i in $(seq 200); do
    if grep -qE "$2" "$1" 2>/dev/null; then
      grep -oE "$2" "$1" | head -1 | grep -oE '[0-9]+$'
      return 0
    fi
    sleep 0.05
  done
  echo "gateway_bench: nothing like /$2/ in $1:" >&2
  cat "$1" >&2
  return 1
}

"$halvic" serve "$work/media" --port 0 2>"$work/serve.log" &
pids+=($!)
server_port=$(wait_for "$work/serve.log" 'on 127\.0\.0\.1:[0-9]+')
"$halvic" gateway "vodu://127.0.0.1:$server_port" --listen 127.0.0.1:0 -q 2>"$work/gateway.log" &
gateway_pid=$!
pids+=($gateway_pid)
gateway_port=$(wait_for "$work/gateway.log" 'on http://127\.0\.0\.1:[0-9]+')

nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
error_log $work/nginx/error.log;
pid $work/nginx/nginx.pid;
events {}
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/media;
  }
}
CONF
"$nginx" -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
nginx_pid=$!
pids+=($nginx_pid)

# A second nginx as a plain relay of the first: what a well-made HTTP relay costs when every
# byte comes in over TCP and goes out again through user space (receive, then send), which is
# the gateway's lot, against the first nginx's sendfile from the page cache.
mkdir -p "$work/relay"
relay_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$work/relay/nginx.conf" <<CONF
daemon off;
master_process off;
error_log $work/relay/error.log;
pid $work/relay/nginx.pid;
events {}
http {
  access_log off;
  client_body_temp_path $work/relay/body;
  proxy_temp_path $work/relay/proxy;
  fastcgi_temp_path $work/relay/fastcgi;
  uwsgi_temp_path $work/relay/uwsgi;
  scgi_temp_path $work/relay/scgi;
  upstream origin {
    server 127.0.0.1:$nginx_port;
    keepalive 4;
  }
  server {
    listen 127.0.0.1:$relay_port;
    location / {
      proxy_pass http://origin;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffers 8 256k;
      proxy_buffer_size 256k;
      proxy_max_temp_file_size 0;
    }
  }
}
CONF
"$nginx" -p "$work/relay" -c "$work/relay/nginx.conf" -e "$work/relay/error.log" &
relay_pid=$!
pids+=($relay_pid)
for port in "$nginx_port" "$relay_port"; do
  for i in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$port/" 2>/dev/null && break
    sleep 0.05
  done
done

ticks=$(getconf CLK_TCK)
cpu_ticks() {  # PID: user + system time in clock ticks
  awk '{print $14 + $15}' "/proc/$1/stat"
}
task_ticks() {  # PID: "TID TICKS" for each thread alive now
  local task
  for task in /proc/"$1"/task/*; do
    awk -v tid="${task##*/}" '{sub(/.*\) /, ""); print tid, $12 + $13}' "$task/stat" 2>/dev/null ||
      true
  done
}

# NAME PID URL: the total rate in MiB/s and the CPU seconds per GiB over `runs` downloads.
measure() {
  local name=$1 pid=$2 url=$3
  curl -s -o /dev/null "$url"  # warm: page cache, threads, connections
  local before after start end
  task_ticks "$pid" >"$work/$name.tasks.before"
  before=$(cpu_ticks "$pid")
  start=$(date +%s.%N)
  for _ in $(seq "$runs"); do
    curl -s -o /dev/null --fail "$url"
  done
  end=$(date +%s.%N)
  after=$(cpu_ticks "$pid")
  task_ticks "$pid" >"$work/$name.tasks.after"
  python3 - "$name" "$size_mib" "$runs" "$start" "$end" "$before" "$after" "$ticks" \
    "$work/$name.tasks.before" "$work/$name.tasks.after" <<'PY'
import sys
name, mib, runs, start, end, before, after, ticks, tasks_before, tasks_after = sys.argv[1:]
gib = int(mib) * int(runs) / 1024
seconds = float(end) - float(start)
cpu = (int(after) - int(before)) / int(ticks)
def tasks(path):
    with open(path) as lines:
        return {tid: int(t) for tid, t in (line.split() for line in lines if line.strip())}
old, new = tasks(tasks_before), tasks(tasks_after)
lasting = sum(new[tid] - old[tid] for tid in new if tid in old) / int(ticks)
print(f"{name} {int(mib) * int(runs) / seconds:.1f} {cpu / gib:.3f} {lasting / gib:.3f}")
PY
}

read -r _ nginx_rate nginx_cpu _ < <(measure nginx "$nginx_pid" "http://127.0.0.1:$nginx_port/film.bin")
read -r _ relay_rate relay_cpu _ < <(measure relay "$relay_pid" "http://127.0.0.1:$relay_port/film.bin")
read -r _ gateway_rate gateway_cpu gateway_lasting < <(measure gateway "$gateway_pid" "http://127.0.0.1:$gateway_port/film.bin")

python3 - "$size_mib" "$runs" "$nginx_rate" "$nginx_cpu" "$gateway_rate" "$gateway_cpu" \
  "$gateway_lasting" "$relay_rate" "$relay_cpu" <<'PY'
import sys
mib, runs, nr, nc, gr, gc, gl, rr, rc = sys.argv[1:]
nr, nc, gr, gc, gl, rr, rc = map(float, (nr, nc, gr, gc, gl, rr, rc))
print(f"{runs} downloads of {mib} MiB each over loopback, by curl")
print(f"{'':22}{'MiB/s':>10}{'CPU s/GiB':>12}")
print(f"{'nginx':22}{nr:>10.1f}{nc:>12.3f}")
print(f"{'nginx relaying nginx':22}{rr:>10.1f}{rc:>12.3f}")
print(f"{'gateway':22}{gr:>10.1f}{gc:>12.3f}")
rate = gr / nr
cpu = gc / nc if nc > 0 else float('inf')
print(f"gateway/nginx: rate {rate:.2f}x (target >= 0.8x), CPU per GiB {cpu:.2f}x (target <= 1.5x)")
print(f"relay/nginx: rate {rr / nr:.2f}x, CPU per GiB {rc / nc:.2f}x; "
      f"gateway/relay: CPU per GiB {gc / rc:.2f}x")
print(f"gateway CPU by thread: I/O threads and workers {gl:.3f} s/GiB ({gl / nc:.2f}x nginx), "
      f"the library clients' own threads {gc - gl:.3f} s/GiB ({(gc - gl) / nc:.2f}x nginx)")
PY
