# Sourced first by the project's scripts: with --help or -h as the first argument, prints the
# script's opening comment (what it does and its usage) and ends with exit status 0.
if [ "${1:-}" = --help ] || [ "${1:-}" = -h ]; then
  sed -n '2,${/^#/!q;s/^# \{0,1\}//;p}' "$0"
  exit 0
fi
