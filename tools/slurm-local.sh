#!/usr/bin/env bash
# A one-node Slurm cluster on this machine, for the tests of the Slurm
# backend: munged, slurmctld and slurmd started directly (no systemd),
# everything (keys, sockets, spool, state, logs, pid files) under one
# folder, the daemons on 127.0.0.1 at ports free when it starts.
#
#   tools/slurm-local.sh start DIR   starts the daemons, waits until the node
#                                    takes jobs, writes DIR/env (the
#                                    variables a client needs: SLURM_CONF,
#                                    USER) and prints it
#   tools/slurm-local.sh stop DIR    stops them by their pids
#
# Needs Debian's slurmctld, slurmd, slurm-client and munge. Runs as root
# (as CI does) or as a user who may start the daemons.
set -euo pipefail

cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 start|stop DIR" >&2; exit 2; }

stop() {
  local d=$1 name pid i
  # slurmd first (it reports to the controller), then the controller, then munged
  for name in slurmd slurmctld munged; do
    [ -f "$d/$name.pid" ] || continue
    pid=$(cat "$d/$name.pid" 2>/dev/null || true)
    [ -n "$pid" ] || continue
    kill "$pid" 2>/dev/null || continue
    # slurmd ignores SIGTERM while it registers: wait, then SIGKILL
    for i in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$pid" 2>/dev/null && kill -9 "$pid" 2>/dev/null || true
    rm -f "$d/$name.pid"
  done
}

if [ "$cmd" = stop ]; then
  stop "$dir"
  exit 0
fi
[ "$cmd" = start ] || { echo "usage: $0 start|stop DIR" >&2; exit 2; }

for b in munged slurmctld slurmd sbatch squeue scontrol sinfo; do
  command -v "$b" > /dev/null || { echo "$b is not installed (Debian: slurmctld slurmd slurm-client munge)" >&2; exit 1; }
done

mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
# munged checks the folders of its key and socket: none may be writable by
# others, and as root none may belong to another user
chmod 0755 "$dir"
mkdir -p "$dir/munge" "$dir/spool" "$dir/state" "$dir/log"
chmod 0700 "$dir/munge"
chmod 0755 "$dir/spool" "$dir/state" "$dir/log"
trap 'echo "the cluster did not start; logs in $dir/log" >&2; stop "$dir"' ERR

# a key of its own
dd if=/dev/urandom of="$dir/munge/munge.key" bs=1024 count=1 status=none
chmod 0400 "$dir/munge/munge.key"
socket=$dir/munge/munge.socket
munged --force --key-file="$dir/munge/munge.key" --socket="$socket" \
  --log-file="$dir/log/munged.log" --pid-file="$dir/munged.pid" \
  --seed-file="$dir/munge/munged.seed"

# two ports nobody listens on
free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 20000))
    if ! (exec 3<> "/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return; fi
  done
}
ctl_port=$(free_port)
d_port=$(free_port)
while [ "$d_port" = "$ctl_port" ]; do d_port=$(free_port); done

cpus=$(nproc)
user=$(id -un)
cat > "$dir/slurm.conf" <<EOF
ClusterName=morvelan-test
SlurmctldHost=localhost
SlurmctldAddr=127.0.0.1
SlurmctldPort=$ctl_port
SlurmdPort=$d_port
SlurmUser=$user
SlurmdUser=$user
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$socket
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd.pid
SlurmctldLogFile=$dir/log/slurmctld.log
SlurmdLogFile=$dir/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
MpiDefault=none
SwitchType=switch/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
SchedulerType=sched/builtin
SchedulerParameters=batch_sched_delay=0
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
ReturnToService=2
SlurmctldTimeout=30
SlurmdTimeout=30
InactiveLimit=0
MinJobAge=300
KillWait=2
Waittime=0
NodeName=localhost NodeAddr=127.0.0.1 CPUs=$cpus State=UNKNOWN
PartitionName=debug Nodes=localhost Default=YES MaxTime=INFINITE State=UP
EOF
export SLURM_CONF=$dir/slurm.conf

slurmctld -i
slurmd -N localhost

# the node up and taking jobs
ok=0
for i in $(seq 1 150); do
  state=$(sinfo -h -N -o '%T' 2>/dev/null | head -n 1 || true)
  case "$state" in idle*|mixed*|allocated*) ok=1; break ;; esac
  sleep 0.1
done
if [ "$ok" -ne 1 ]; then
  echo "the node did not come up (state: ${state:-none})" >&2
  tail -n 20 "$dir/log/slurmctld.log" "$dir/log/slurmd.log" >&2 || true
  false
fi
trap - ERR
printf 'export SLURM_CONF=%s\nexport USER=%s\n' "$SLURM_CONF" "$user" > "$dir/env"
cat "$dir/env"
