# What the table-driven robustness scripts share: mounts of their own, the row runner and a chunk
# file as the game writes it. Source it after tests/e2e/lib.sh.

# Runs the script again, with its arguments, in a mount namespace of its own, when root can make
# one: the rows' bind mounts and tmpfs then live only as long as the script and what it started,
# so a run killed from outside (a ctest timeout) leaves nothing mounted. Call it first.
private_mounts() {
  [[ -z ${TESSAN_PRIVATE_MOUNTS:-} && $(id -u) == 0 ]] || return 0
  unshare --mount --propagation private true 2>/dev/null || return 0
  TESSAN_PRIVATE_MOUNTS=1 exec unshare --mount --propagation private bash "$0" "$@"
}

# Runs each row, a command line, in a subshell of its own: the row's EXIT trap (set by its begin
# step) ends what it started however it ends. ONLY_ROWS, a regular expression, picks rows by their
# line; ROW_SHARE=K/N runs the K-th of N shares (rows K, K + N, ...), so N runs together cover the
# table. Prints the rows that failed; 1 when any did.
run_rows() {
  local row failed=() i=0 share=${ROW_SHARE:-1/1}
  local k=${share%/*} n=${share#*/}
  for row in "$@"; do
    i=$((i + 1))
    (((i - k) % n == 0)) || continue
    [[ -n ${ONLY_ROWS:-} && ! $row =~ $ONLY_ROWS ]] && continue
    echo "--- $row"
    (eval "$row") || failed+=("$row")
  done
  ((${#failed[@]} == 0)) && return 0
  printf 'FAILED: %s\n' "${failed[@]}" >&2
  return 1
}

# A chunk file as the game writes it: header, then ground with a tree at local (16, 16).
generated_chunk() {
  perl -e '
    my ($x, $y) = @ARGV;
    my $ground = pack("q<q<C7", 1, 2, 30, 30, 0, 255, 2, 0, 0);
    my $tree = pack("q<q<C7", 0, 1, 17, 87, 30, 255, 1, 1, 1);
    print pack("q<q<", $x, $y);
    for my $lx (0 .. 31) { for my $ly (0 .. 31) {
      print(($lx == 16 && $ly == 16) ? $tree : $ground);
    } }' -- "$1" "$2"
}
