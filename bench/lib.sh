# Helpers of the bench scripts (sourced, not run). Everything they start listens on 127.0.0.1.

# Median of numbers, one a line.
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR) print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Builds the named targets in BUILD_DIR with the bench preset's settings, one core at a time
# unless JOBS says otherwise: the machine may be shared.
build_targets() {
    if [[ ! -f $build_dir/CMakeCache.txt ]]; then
        cmake --preset bench -S "$root" >/dev/null
    fi
    nice cmake --build "$build_dir" -j "${JOBS:-2}" --target "$@" >/dev/null
}

# start_service DIR [serve settings...]: the reference service on a free loopback port with its
# data, CA and log in DIR, and a demo user whose token goes to the credential store (as ./run
# does). Sets service_url, service_ca and service_pid; exports the test build's service and probe
# settings for the application.
start_service() {
    local dir=$1
    shift
    local service=$build_dir/service/rovuder-service
    "$root/scripts/local-ca" "$dir" >/dev/null
    "$service" serve --data "$dir" --listen 127.0.0.1 --port 0 "$@" >"$dir/service.log" 2>&1 &
    service_pid=$!
    local _
    for _ in $(seq 1 300); do
        grep -qs 'listening on' "$dir/service.log" && break
        kill -0 "$service_pid" 2>/dev/null || break
        sleep 0.1
    done
    service_url=$(grep -o 'https://[^ ]*' "$dir/service.log" | head -1 || true)
    [[ -n $service_url ]] || { cat "$dir/service.log" >&2; return 1; }
    service_ca=$dir/ca.pem
    "$service" user-add --name "Alex Demo" --data "$dir" 2>/dev/null \
        | "$build_dir/src/tools/rovuder-store-token" --replace >/dev/null
    export ROVUDER_TEST_SERVICE_URL=$service_url ROVUDER_TEST_SERVICE_CA=$service_ca
    export ROVUDER_TEST_PROBE_TARGETS=${service_url#https://}
}

# ensure_wrk: installs wrk with apt-get when it is missing and this runs as root.
ensure_wrk() {
    command -v wrk >/dev/null && return 0
    [[ $(id -u) == 0 ]] || { printf 'wrk is needed: run as root, or apt-get install wrk\n' >&2; return 1; }
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends wrk >&2
}

# start_mail_peers DIR: the DNS responder and SMTP peer of bench/email/peers.py; sets dns_port,
# smtp_port and peers_pid.
start_mail_peers() {
    local dir=$1 _
    python3 -u "$root/bench/email/peers.py" >"$dir/peers.log" &
    peers_pid=$!
    for _ in $(seq 1 100); do
        grep -qs SMTP "$dir/peers.log" && break
        sleep 0.1
    done
    read -r _ dns_port _ smtp_port <"$dir/peers.log"
    [[ -n ${smtp_port:-} ]]
}
