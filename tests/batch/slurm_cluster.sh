# A one-node Slurm cluster on loopback for tests and the benchmark: munge
# with its own key and socket, slurmctld and slurmd with a generated
# slurm.conf on private ports, every file in one scratch folder. Source it,
# call start_cluster DIR (returns 1 with a reason in $cluster_why when the
# cluster cannot run here), and stop_cluster (by process id) when done;
# stop_cluster is safe to call twice and from a trap.
cluster_pids=()
cluster_why=""

free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 40000))
    if ! ss -Htan 2>/dev/null | awk '{print $4}' | grep -q ":$p\$"; then
      echo "$p"
      return
    fi
  done
}

# wait_for SECONDS COMMAND...: polls until the command succeeds.
wait_for() {
  local limit=$1
  shift
  local i
  for ((i = 0; i < limit * 5; i++)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  return 1
}

start_cluster() {
  local d=$1
  for p in munged slurmctld slurmd sbatch sinfo squeue scancel; do
    if ! command -v "$p" >/dev/null; then
      cluster_why="$p is not installed (Debian packages munge slurmctld slurmd slurm-client; scripts/setup.sh installs them)"
      return 1
    fi
  done
  if [ "$(id -u)" -ne 0 ]; then
    cluster_why="the daemons run as root in this test (SlurmUser=root), and this is not root"
    return 1
  fi
  mkdir -p "$d/munge" "$d/state" "$d/spool"
  chmod 700 "$d/munge"
  head -c 1024 /dev/urandom >"$d/munge/munge.key"
  chmod 600 "$d/munge/munge.key"
  munged --foreground --force --socket="$d/munge/munge.socket" --key-file="$d/munge/munge.key" \
    --pid-file="$d/munge/munged.pid" --log-file="$d/munge/munged.log" --seed-file="$d/munge/munged.seed" \
    >"$d/munge/stdout.log" 2>&1 &
  cluster_pids+=($!)
  if ! wait_for 10 test -S "$d/munge/munge.socket"; then
    cluster_why="munged did not start: $(tail -n 3 "$d/munge/munged.log" "$d/munge/stdout.log" 2>/dev/null | tr '\n' ' ')"
    return 1
  fi
  local mem
  mem=$(awk '/MemTotal/ {print int($2 / 1024 / 2)}' /proc/meminfo)
  cat >"$d/slurm.conf" <<CONF
ClusterName=loomtest
SlurmctldHost=localhost(127.0.0.1)
SlurmctldPort=$(free_port)
SlurmdPort=$(free_port)
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$d/munge/munge.socket
StateSaveLocation=$d/state
SlurmdSpoolDir=$d/spool
SlurmctldPidFile=$d/slurmctld.pid
SlurmdPidFile=$d/slurmd.pid
SlurmctldLogFile=$d/slurmctld.log
SlurmdLogFile=$d/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
ReturnToService=2
MpiDefault=none
SwitchType=switch/none
JobCompType=jobcomp/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
SchedulerType=sched/backfill
SchedulerParameters=sched_interval=1
MinJobAge=300
NodeName=localhost NodeAddr=127.0.0.1 CPUs=$(nproc) RealMemory=$mem State=UNKNOWN
PartitionName=local Nodes=localhost Default=YES MaxTime=INFINITE State=UP
CONF
  export SLURM_CONF=$d/slurm.conf
  slurmctld -D -i >"$d/slurmctld.stdout" 2>&1 &
  cluster_pids+=($!)
  slurmd -D -N localhost >"$d/slurmd.stdout" 2>&1 &
  cluster_pids+=($!)
  if ! wait_for 60 sh -c 'sinfo -h -o %T | grep -Eq "^(idle|mixed|allocated)"'; then
    cluster_why="the node did not come up: $(sinfo -h -o %T 2>&1 | head -n 1); $(tail -n 3 "$d/slurmctld.log" "$d/slurmd.log" 2>/dev/null | tr '\n' ' ')"
    return 1
  fi
  return 0
}

stop_cluster() {
  if [ ${#cluster_pids[@]} -eq 0 ]; then return 0; fi
  # Jobs first, so that no step is left behind the daemons.
  scancel --full --quiet --user="$(id -un)" >/dev/null 2>&1 || true
  wait_for 20 sh -c '[ -z "$(squeue -h 2>/dev/null)" ]' || true
  local pid i
  # slurmd, slurmctld, then munged: the reverse of starting.
  for ((i = ${#cluster_pids[@]} - 1; i >= 0; i--)); do
    pid=${cluster_pids[$i]}
    kill -TERM "$pid" 2>/dev/null || continue
    wait_for 15 sh -c "! kill -0 $pid" || kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  cluster_pids=()
  # Job steps outlive slurmd for a moment; any left after it are ours by
  # the settings file in their environment, and are ended by id.
  local e
  for e in /proc/[0-9]*/environ; do
    pid=${e#/proc/}
    pid=${pid%/environ}
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = slurmstepd ] || continue
    if { tr '\0' '\n' <"$e"; } 2>/dev/null | grep -qx "SLURM_CONF=$SLURM_CONF"; then
      kill -TERM "$pid" 2>/dev/null || true
    fi
  done
}
