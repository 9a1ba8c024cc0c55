# Sourced first by every script that runs Wine (the bench and its wine-exec.sh, make try, make
# demo, the pictures): runs the script again, once, with Linux's address randomization off for
# it and for every process it starts, Wine's included.
#
# Why: Debian's 64-bit Wine loader comes without Wine's preloader, and Linux starts a 64-bit
# program's heap anywhere in the gigabyte above it (0x7d000000 for Wine's loader). Now and then
# the heap covers 0x7ffe0000, the address Windows keeps for its shared user data; that process
# ends before it starts ("failed to map the shared user data: c0000018") and CreateProcess
# fails with ERROR_INTERNAL_ERROR, about one 64-bit start in 2,000 to 5,000. Unrandomized, the
# heap starts right after the loader. Where the system refuses the setting, the script runs as
# it is. 0x0040000 is the personality flag ADDR_NO_RANDOMIZE: set, the script runs on as it is.
if ! (( 0x$(cat /proc/self/personality 2>/dev/null || echo 0) & 0x0040000 )) &&
   setarch "$(uname -m)" -R true 2>/dev/null; then
  exec setarch "$(uname -m)" -R "$BASH" "$0" "$@"
fi
