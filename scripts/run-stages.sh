#!/usr/bin/env bash
# Runs make targets one after another and prints how long each took, at the
# end, also when one fails (the run stops there):
#   run-stages.sh MAKE "NAME=TARGET" ...
# MAKE is the make command (with its options); NAME is what the table calls
# the stage.
set -uo pipefail
make_cmd=$1
shift

names=() times=()
status=0 failed=""
start_all=$SECONDS
for stage in "$@"; do
  name=${stage%%=*} target=${stage#*=}
  echo "=== $name (make $target)"
  start=$SECONDS
  $make_cmd "$target"
  rc=$?
  names+=("$name") times+=($((SECONDS - start)))
  if [ $rc -ne 0 ]; then
    status=$rc failed=$name
    break
  fi
done

fmt() { printf '%d:%02d' $(($1 / 60)) $(($1 % 60)); }
echo
echo "=== time per stage (m:ss)"
for i in "${!names[@]}"; do
  printf '  %-28s %7s\n' "${names[$i]}" "$(fmt "${times[$i]}")"
done
printf '  %-28s %7s\n' "total" "$(fmt $((SECONDS - start_all)))"
if [ $status -ne 0 ]; then
  echo "=== failed: $failed"
fi
exit $status
