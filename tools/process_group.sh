# Sourced by tools/try.sh and tools/release.sh, whose work runs as a process group of its own.
#
#   end_group SIGNAL GROUP   sends SIGNAL to the process group GROUP (the id of its leader, a
#                            background job of this shell or one an earlier run left), kills
#                            whatever of it is left after 5 s, and reaps the leader when it is
#                            this shell's
#   group_start_time PID     when process PID started (clock ticks since boot), empty when it
#                            does not run: with its id, it names one process, whose id may be
#                            given to another later
end_group() {
  kill -"$1" -- -"$2" 2>/dev/null || true
  # Not a wait for the leader alone: whatever of the group is left after 5 s is killed.
  local tries=0
  while kill -0 -- -"$2" 2>/dev/null && [ "$tries" -lt 50 ]; do
    sleep 0.1
    tries=$((tries + 1))
  done
  kill -KILL -- -"$2" 2>/dev/null || true
  wait "$2" 2>/dev/null || true
}
group_start_time() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  # Field 22; the name in field 2 may hold blanks, so count from after its closing parenthesis.
  stat=${stat##*) }
  cut -d' ' -f20 <<<"$stat"
}
