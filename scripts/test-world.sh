#!/usr/bin/env bash
# Runs a command inside a throwaway test world: a private network and mount
# namespace in which the service's host names resolve to 127.0.0.1, a CA made
# for this run is part of the system trust store, and the stand-in service
# answers on port 443. Nothing outside the namespace is touched, and every
# process of the world ends with it.
#
#   scripts/test-world.sh [--service PATH] [--keep-dir] -- COMMAND [ARGS...]
#
# The command sees RUVO_WORLD_DIR (the run's folder: CA and certificates,
# hosts file, the stand-in's log) and, with --service, RUVO_STANDIN_CONTROL
# (the stand-in's control address). The script exits with the command's status.
set -euo pipefail

readonly control_port=8090
readonly legacy_tls_address=127.0.0.3
readonly world_address=192.0.2.1/24
readonly system_bundle=/etc/ssl/certs/ca-certificates.crt

usage() {
    echo "usage: $0 [--service PATH] [--keep-dir] -- COMMAND [ARGS...]" >&2
    exit 2
}

service=""
keep_dir=0
in_namespace=0
parse_arguments() {
    while (($#)); do
        case "$1" in
        --in-namespace) in_namespace=1 ;;
        --service)
            (($# >= 2)) || usage
            service=$(readlink -f -- "$2")
            shift
            ;;
        --keep-dir) keep_dir=1 ;;
        --) shift; break ;;
        *) usage ;;
        esac
        shift
    done
    (($#)) || usage
    command=("$@")
}
parse_arguments "$@"

if ((!in_namespace)); then
    if [[ -n "$service" && ! -x "$service" ]]; then
        echo "$0: the stand-in service $service is not an executable" >&2
        exit 2
    fi
    namespaces=(--net --mount)
    if (($(id -u) != 0)); then
        namespaces=(--user --map-root-user "${namespaces[@]}")
    fi
    # A private PID namespace ends every process of the world when the
    # script's inner half ends, and --kill-child ends that half when the outer
    # one is killed (a test runner's time-out), so nothing outlives the run.
    exec unshare "${namespaces[@]}" --pid --fork --mount-proc --kill-child=SIGTERM \
        -- /bin/bash "$(readlink -f -- "${BASH_SOURCE[0]}")" --in-namespace "$@"
fi

world_dir=""
service_pid=""
command_pid=""
# shellcheck disable=SC2317 # reached through the traps
cleanup() {
    local status=$?
    trap - EXIT INT TERM
    if [[ -n "$command_pid" ]]; then
        kill -TERM "$command_pid" 2>/dev/null || true
    fi
    if [[ -n "$service_pid" ]]; then
        kill -TERM "$service_pid" 2>/dev/null || true
        # A scripted delay can keep it busy; the namespace ends it regardless.
        for _ in {1..50}; do
            kill -0 "$service_pid" 2>/dev/null || break
            sleep 0.02
        done
    fi
    if [[ -n "$world_dir" ]]; then
        if ((keep_dir)); then
            echo "test world kept in $world_dir" >&2
        else
            rm -rf -- "$world_dir"
        fi
    fi
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Mounts made from here on stay inside the namespace.
mount --make-rprivate /

ip link set lo up
# Resolvers that ask for AI_ADDRCONFIG find no address while only loopback is
# configured; an address on a veth pair satisfies them. With no route beyond
# that subnet, traffic for any other address fails at once.
ip link add ruvo-world0 type veth peer name ruvo-world1
ip address add "$world_address" dev ruvo-world0
ip link set ruvo-world0 up
ip link set ruvo-world1 up

world_dir=$(mktemp -d "${TMPDIR:-/tmp}/ruvo-world.XXXXXX")
chmod 0755 "$world_dir"

hosts=()
if [[ -n "$service" ]]; then
    mapfile -t hosts < <("$service" --list-hosts)
fi
# The one host whose certificate comes from a CA outside the trust store.
untrusted_host=""
trusted_hosts=()
for host in "${hosts[@]}"; do
    if [[ "$host" == untrusted.* ]]; then
        untrusted_host=$host
    else
        trusted_hosts+=("$host")
    fi
done

{
    echo "[req]"
    echo "distinguished_name = dn"
    echo "prompt = no"
    echo "[dn]"
    echo "CN = Ruvo Test World"
    echo "[ca]"
    echo "basicConstraints = critical, CA:TRUE"
    echo "keyUsage = critical, keyCertSign, cRLSign"
    echo "subjectKeyIdentifier = hash"
    echo "[server]"
    echo "basicConstraints = critical, CA:FALSE"
    echo "keyUsage = critical, digitalSignature"
    echo "extendedKeyUsage = serverAuth"
    echo "subjectKeyIdentifier = hash"
    echo "authorityKeyIdentifier = keyid"
    echo "subjectAltName = @server_names"
    echo "[untrusted]"
    echo "basicConstraints = critical, CA:FALSE"
    echo "keyUsage = critical, digitalSignature"
    echo "extendedKeyUsage = serverAuth"
    echo "subjectKeyIdentifier = hash"
    echo "authorityKeyIdentifier = keyid"
    echo "subjectAltName = DNS:${untrusted_host:-untrusted.invalid}"
    echo "[server_names]"
    echo "DNS.1 = localhost"
    echo "IP.1 = 127.0.0.1"
    n=2
    for host in "${trusted_hosts[@]}"; do
        echo "DNS.$n = $host"
        n=$((n + 1))
    done
} >"$world_dir/openssl.cnf"

make_certificate() { # NAME SUBJECT EXTENSIONS [SIGNING-CA]
    local name=$1 subject=$2 extensions=$3 signer=${4:-}
    local signing=()
    [[ -z "$signer" ]] || signing=(-CA "$world_dir/$signer.pem" -CAkey "$world_dir/$signer.key")
    openssl req -x509 -config "$world_dir/openssl.cnf" -extensions "$extensions" \
        -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -noenc -days 7 \
        -subj "/CN=$subject" -keyout "$world_dir/$name.key" -out "$world_dir/$name.pem" \
        "${signing[@]}" 2>"$world_dir/openssl.log"
}
make_certificate ca "Ruvo Test World CA" ca
make_certificate server "Ruvo Test World Service" server ca
make_certificate untrusted-ca "Ruvo Test World Untrusted CA" ca
if [[ -n "$untrusted_host" ]]; then
    make_certificate untrusted "$untrusted_host" untrusted untrusted-ca
fi

{
    echo "127.0.0.1 localhost"
    echo "::1 localhost ip6-localhost ip6-loopback"
    for host in "${hosts[@]}"; do
        # The host that offers only TLS 1.0 and 1.1 has an address of its own.
        if [[ "$host" == legacy-tls.* ]]; then
            echo "$legacy_tls_address $host"
        else
            echo "127.0.0.1 $host"
        fi
    done
    # A developer host that resolves to a loopback address where nothing
    # listens, for clients that must cope with a refused connection.
    [[ -z "$service" ]] || echo "127.0.0.2 offline.pellar.test"
} >"$world_dir/hosts"
mount --bind "$world_dir/hosts" /etc/hosts

# The system-wide preferences layer is writable by root, and the world runs
# as root: a private copy of the folder keeps the machine's /etc untouched
# and every world starting from the machine's own contents.
if [[ -d /etc/xdg ]]; then
    cp -a /etc/xdg "$world_dir/etc-xdg"
    mount --bind "$world_dir/etc-xdg" /etc/xdg
fi

if [[ ! -f "$system_bundle" ]]; then
    echo "$0: no system CA bundle at $system_bundle (package ca-certificates)" >&2
    exit 1
fi
cat "$system_bundle" "$world_dir/ca.pem" >"$world_dir/ca-bundle.crt"
mount --bind "$world_dir/ca-bundle.crt" "$system_bundle"

export RUVO_WORLD_DIR="$world_dir"

show_service_log() {
    echo "---- stand-in service log ($world_dir/service.log, last 60 lines) ----" >&2
    tail -n 60 "$world_dir/service.log" >&2 || true
    echo "----" >&2
}

if [[ -n "$service" ]]; then
    untrusted_identity=()
    if [[ -n "$untrusted_host" ]]; then
        untrusted_identity=(--untrusted-cert "$world_dir/untrusted.pem"
            --untrusted-key "$world_dir/untrusted.key")
    fi
    "$service" --cert "$world_dir/server.pem" --key "$world_dir/server.key" \
        "${untrusted_identity[@]}" --control-port "$control_port" --http-port 80 \
        --legacy-tls-address "$legacy_tls_address" >"$world_dir/service.log" 2>&1 &
    service_pid=$!
    # The service binds both ports before serving either, so an answering
    # control port means the HTTPS port is ready as well.
    for ((attempt = 0; ; attempt++)); do
        if (exec 3<>"/dev/tcp/127.0.0.1/$control_port") 2>/dev/null; then
            break
        fi
        if ! kill -0 "$service_pid" 2>/dev/null || ((attempt >= 1000)); then
            echo "$0: the stand-in service did not start" >&2
            show_service_log
            exit 1
        fi
        sleep 0.01
    done
    export RUVO_STANDIN_CONTROL="http://127.0.0.1:$control_port"
fi

# In the background so that a stop signal reaches the traps at once; its input
# stays the caller's, so an interactive shell works inside the world too.
exec {caller_stdin}<&0
"${command[@]}" <&"$caller_stdin" &
command_pid=$!
status=0
wait "$command_pid" || status=$?
command_pid=""

if ((status != 0)) && [[ -n "$service" ]]; then
    show_service_log
fi
exit "$status"
