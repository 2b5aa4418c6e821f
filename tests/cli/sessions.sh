#!/usr/bin/env bash
# Whole sessions with plexa, one per function; the last argument names it.
# Usage: sessions.sh PLEXA EXAMPLES_DATA TEST_DATA SCRATCH SESSION
set -euo pipefail
plexa=$1 examples=$2 data=$3 scratch=$4 session=$5
rm -rf "$scratch" && mkdir -p "$scratch" && cd "$scratch"

fail() { echo "FAIL: $*"; exit 1; }

# The percentage in "LABEL accuracy NN.N%" of a file, at least the minimum.
expect_accuracy() {
  local file=$1 label=$2 minimum=$3 found
  found=$(sed -n "s/^\(.* \)\{0,1\}$label \([0-9.]*\)%.*/\2/p" "$file" | tail -1)
  [ -n "$found" ] || fail "no $label in: $(cat "$file")"
  awk -v a="$found" -v m="$minimum" 'BEGIN { exit !(a >= m) }' || fail "$label $found%, expected at least $minimum%"
  echo "$label $found% (at least $minimum%)"
}

no_partial_files() {
  ! ls ./.*.tmp >/dev/null 2>&1 || fail "partial files left: $(ls ./.*.tmp)"
}

# The command lines the README documents.
iris_accuracy() {
  "$plexa" train "$examples/iris.csv" --layers 4,8,3 --validation-split 0.3 --shuffle --epochs 100 --out iris.net \
    >out.txt 2>err.txt
  cat out.txt
  [ ! -s err.txt ] || fail "standard error is not a terminal, yet it got: $(cat err.txt)"
  expect_accuracy out.txt "validation accuracy" 95
  [ -f iris.net ] && [ -f iris.net.scale.json ] || fail "iris.net or its scaling file is missing"
  no_partial_files
}

digits_accuracy() {
  "$plexa" train "$examples/digits.csv" --layers 64,32,10 --validation-split 0.3 --shuffle --epochs 30 --out digits.net \
    >out.txt
  cat out.txt
  expect_accuracy out.txt "validation accuracy" 93
}

test_and_run() {
  "$plexa" train "$examples/iris.csv" --layers 4,8,3 --shuffle --epochs 100 --quiet --out iris.net >quiet.txt 2>&1
  [ ! -s quiet.txt ] || fail "train --quiet printed: $(cat quiet.txt)"
  "$plexa" test iris.net "$examples/iris.csv" >test.txt
  cat test.txt
  grep -q '^patterns 150$' test.txt || fail "test does not count 150 patterns"
  expect_accuracy test.txt accuracy 95
  grep -Eq '^ +setosa +50 +0 +0$' test.txt || fail "the confusion matrix does not put all 50 setosa right"

  # run takes the file with or without its class column, and standard input.
  "$plexa" run iris.net "$examples/iris.csv" >run.txt
  [ "$(head -1 run.txt)" = "setosa,versicolor,virginica,predicted" ] || fail "run's header is $(head -1 run.txt)"
  [ "$(wc -l <run.txt)" -eq 151 ] || fail "run printed $(wc -l <run.txt) lines, expected 151"
  [ "$(sed -n 2p run.txt | cut -d, -f4)" = setosa ] || fail "the first flower is not predicted setosa"
  cut -d, -f1-4 "$examples/iris.csv" | "$plexa" run iris.net - >stdin.txt
  cmp run.txt stdin.txt || fail "run on standard input without the class column differs"
}

fann_data() {
  "$plexa" train "$data/xor.data" --layers 2,4,1 --rate 0.5 --epochs 3000 --quiet --out xor.net >out.txt
  "$plexa" run xor.net "$data/xor.data" >run.txt
  cat run.txt
  [ "$(head -1 run.txt)" = out1 ] || fail "run's header is $(head -1 run.txt)"
  awk -F, 'NR == 1 { next } { want = (NR == 3 || NR == 4); if ((($1 > 0.5) ? 1 : 0) != want) bad = 1 }
           END { exit bad }' run.txt || fail "the network did not learn XOR from the FANN file"
}

# Targets outside 0..1 are scaled for the logistic outputs and scaled back by
# run. --targets takes one list, so DATA after it stays DATA.
numeric_targets() {
  "$plexa" train --targets y "$data/line.csv" --layers 1,4,1 --rate 0.5 --epochs 2000 --quiet --out line.net >/dev/null
  "$plexa" run line.net "$data/line.csv" >run.txt
  cat run.txt
  [ "$(head -1 run.txt)" = y ] || fail "run's header is $(head -1 run.txt)"
  paste -d, <(tail -n +2 "$data/line.csv") <(tail -n +2 run.txt) |
    awk -F, '{ d = $2 - $3; if (d < 0) d = -d; if (d > 1) bad = 1 } END { exit bad }' ||
    fail "outputs are not within 1 of the targets 10..20"
}

# The network kept from the best epoch is the file a run stopped at that
# epoch saves, byte for byte, whether patience or the epoch count ended the run.
best_epoch_bytes() {
  local train=("$plexa" train "$examples/iris.csv" --validation-split 0.3 --shuffle)
  "${train[@]}" --epochs 200 --patience 20 --out patient.net >out.txt
  cat out.txt
  local best
  best=$(sed -n 's/^best epoch \([0-9]*\) of .*its network is kept$/\1/p' out.txt)
  [ -n "$best" ] || fail "no best epoch kept"
  grep -q "^stopped after epoch $((best + 20)): no lower validation error in the last 20 epochs$" out.txt ||
    fail "patience 20 did not stop at epoch $((best + 20))"
  "${train[@]}" --epochs "$best" --keep-last --out stopped.net >/dev/null
  "${train[@]}" --epochs 200 --out best.net >/dev/null
  "${train[@]}" --epochs 200 --keep-last --out last.net >/dev/null
  cmp patient.net stopped.net || fail "the best epoch's network differs from a run stopped at epoch $best"
  cmp best.net stopped.net || fail "200 epochs keep a network other than epoch $best's"
  ! cmp -s last.net stopped.net || fail "--keep-last kept the best epoch's network, not the last one's"
}

# Folds train in parallel, yet the figures are the same to the bit for any
# number of jobs: every network's weights are made before training starts.
# The folds cover every row once, each with its share of every class.
cv_jobs() {
  local cv=("$plexa" cv "$examples/digits.csv" --layers 64,16,10 --shuffle --epochs 10 --validation-split 0.2)
  "${cv[@]}" --jobs 1 --json >one.json
  "${cv[@]}" --jobs 8 --json >eight.json
  "${cv[@]}" --jobs 3 >three.txt
  "${cv[@]}" --jobs 5 >five.txt
  cat five.txt
  cmp one.json eight.json || fail "cv --json differs between --jobs 1 and --jobs 8"
  cmp three.txt five.txt || fail "cv differs between --jobs 3 and --jobs 5"
  expect_accuracy five.txt accuracy 90
  python3 -c 'import json, sys
cv = json.load(open(sys.argv[1]))
rows = sorted(r for fold in cv["folds"] for r in fold["rows"])
assert rows == list(range(1797)), "the folds do not cover every row once"
total = [sum(fold["per_class"][c]["support"] for fold in cv["folds"]) for c in range(10)]
for fold in cv["folds"]:
    support = [c["support"] for c in fold["per_class"]]
    assert all(n // 5 <= s <= -(-n // 5) for s, n in zip(support, total)), (support, total)
    assert len(fold["rows"]) in (359, 360), len(fold["rows"])
assert abs(cv["mean"]["accuracy"] - sum(f["accuracy"] for f in cv["folds"]) / 5) < 1e-12' one.json ||
    fail "the folds are not a stratified partition"
}

# train --json summarises the run; --log has a row per epoch, whose lowest
# validation error is the best epoch's. With --restarts, the first start is
# the plain run and the start kept has the lowest validation error.
train_json_log() {
  local train=("$plexa" train "$examples/iris.csv" --validation-split 0.3 --shuffle --epochs 60)
  "${train[@]}" --json --log log.csv --out plain.net >plain.json
  "${train[@]}" --json --restarts 3 --out best.net >restarts.json
  python3 -c 'import csv, json, sys
plain, restarts = (json.load(open(name)) for name in sys.argv[1:3])
log = list(csv.DictReader(open(sys.argv[3])))
assert len(log) == plain["epochs"] == 60 and plain["stopped_by"] == "epochs", plain
errors = [float(row["validation_error"]) for row in log]
assert errors.index(min(errors)) + 1 == plain["best_epoch"] and min(errors) == plain["best_validation_error"], errors
assert plain["validation"]["mean_error"] == plain["best_validation_error"], plain["validation"]
assert plain["files_written"] == ["plain.net", "plain.net.scale.json", "log.csv"], plain["files_written"]
assert plain["settings"]["layers"] == [4, 4, 3] and plain["kept"] == "best"
assert float(log[-1]["training_error"]) == plain["final_training_error"]
starts = restarts["starts"]
assert [s["seed"] for s in starts] == [1, 2, 3], starts
assert (starts[0]["best_epoch"], starts[0]["validation_error"]) == (plain["best_epoch"], plain["best_validation_error"])
best = min(starts, key=lambda s: s["validation_error"])
assert restarts["validation"]["mean_error"] == best["validation_error"], (restarts["validation"], best)' \
    plain.json restarts.json log.csv || fail "the JSON summary or the log is wrong"
}

# Ctrl-C during cross-validation stops every fold's thread; no figures of
# folds cut short are printed, and the status says so.
cv_interrupt() {
  "$plexa" cv "$examples/digits.csv" --layers 64,32,10 --epochs 1000000 --jobs 3 >out.txt 2>&1 &
  local pid=$! status=0
  wait_for_pattern out.txt '^cross-validation of'
  sleep 1
  kill -INT $pid
  wait $pid || status=$?
  cat out.txt
  [ $status -eq 130 ] || fail "exit status $status after Ctrl-C, expected 130"
  grep -q '^interrupted; no figures' out.txt || fail "no word of the interruption"
  ! grep -q '^fold' out.txt || fail "figures of folds cut short"
}

continue_training() {
  "$plexa" train "$examples/iris.csv" --layers 4,8,3 --epochs 2 --quiet --out iris.net >/dev/null
  cp iris.net.scale.json before.json
  "$plexa" train "$examples/iris.csv" --net iris.net --shuffle --epochs 100 >out.txt
  cat out.txt
  grep -q 'training a 4-8-3 network' out.txt || fail "did not continue the 4-8-3 network"
  cmp before.json iris.net.scale.json || fail "continuing changed the scaling"
  expect_accuracy out.txt "training accuracy" 95
}

info_json() {
  "$plexa" new --layers 3,5,2 --seed 3 --rate 0.25 --out fresh.net >/dev/null
  "$plexa" info fresh.net >info.txt
  cat info.txt
  grep -q '^layers      3-5-2 (3 layers)$' info.txt || fail "info gives the wrong shape"
  grep -q '^parameters  32 weights' info.txt || fail "info counts the wrong number of weights"
  "$plexa" info fresh.net --json >info.json
  grep -q '"learning_rate": 0.25,' info.json || fail "the JSON lacks the learning rate 0.25"
  grep -q '"file_size": 152,' info.json || fail "the JSON gives the wrong file size"
  tr -d ' \n' <info.json | grep -q '"layers":\[3,5,2\]' || fail "the JSON gives the wrong layers"
}

# The figure is well-formed SVG with a title, labelled axes, a legend, the
# best epoch marked and, for classes, a panel of the validation accuracy; a
# run of one epoch shows its point as a dot. (Checked by eye through
# rsvg-convert: docs/cli.md says how.)
plot_svg() {
  "$plexa" train "$examples/iris.csv" --epochs 20 --validation-split 0.3 --quiet --plot curve.svg --out iris.net
  "$plexa" train "$data/xor.data" --epochs 1 --quiet --plot one.svg --out xor.net
  python3 -c 'import sys, xml.etree.ElementTree as tree
svg = "{http://www.w3.org/2000/svg}"
def texts(root): return [t.text for t in root.iter(svg + "text")]
curve = tree.parse(sys.argv[1]).getroot()
words = texts(curve)
assert "4-4-3 network on iris.csv" in words, words
for label in ("mean error", "epoch", "validation accuracy", "training", "validation"):
    assert label in words, (label, words)
assert any(w.startswith("best epoch ") for w in words), words
assert len(curve.findall(f".//{svg}polyline")) == 3, "training, validation and accuracy curves"
assert len(curve.findall(f".//{svg}g[@class=\"legend\"]/{svg}line")) == 3, "a line sample per legend entry"
ticks = [w for w in words if w.rstrip("%").replace(".", "", 1).isdigit()]
assert len(ticks) > 8 and all(len(w) <= 5 for w in ticks), f"tick values are not round: {ticks}"
one = tree.parse(sys.argv[2]).getroot()
assert one.findall(f".//{svg}circle") and "validation accuracy" not in texts(one), texts(one)' curve.svg one.svg ||
    fail "the figures lack what they should hold"
}

# The number of lines of a file once it has at least the count, waiting up
# to 60 s for a program that is still writing it.
wait_for_lines() {
  local file=$1 count=$2 tries=0
  until [ "$(wc -l <"$file")" -ge "$count" ]; do
    sleep 0.1
    tries=$((tries + 1))
    [ $tries -lt 600 ] || fail "$file has $(wc -l <"$file") lines, expected $count"
  done
}

# Waits up to 60 s for a line of a file that matches the pattern.
wait_for_pattern() {
  local file=$1 pattern=$2 tries=0
  until grep -q "$pattern" "$file"; do
    sleep 0.1
    tries=$((tries + 1))
    [ $tries -lt 600 ] || fail "no '$pattern' in $file: $(cat "$file")"
  done
}

# A value is read straight to the nearest float, with one rounding: through
# a double, the first and third would round to a midpoint and then to the
# even float. The high end of the column's range in the scaling file shows
# the float read (JSON gives its shortest form).
exact_numbers() {
  local text expected found
  while read -r text expected; do
    printf 'a,class\n0,x\n%s,y\n' "$text" >n.csv
    "$plexa" train n.csv --epochs 1 --quiet --out n.net >/dev/null
    found=$(python3 -c 'import json, sys; print(repr(json.load(open(sys.argv[1]))["inputs"][0]["high"]))' n.net.scale.json)
    [ "$found" = "$expected" ] || fail "$text read as $found, expected $expected"
    echo "$text -> $found"
  done <<'EOF'
1.0000000596046447753906250001 1.0000001
1.000000059604644775390625 1.0
1.0000001788139343261718749999 1.0000001
1.000000178813934326171875 1.0000002
3.4028235677973366e38 3.4028235e+38
1e-45 1e-45
7e-46 0.0
EOF
  printf 'a,class\n0,x\n1e39,y\n' >n.csv
  ! "$plexa" train n.csv --epochs 1 --quiet --out n.net 2>err.txt || fail "1e39, past the largest float, was read"
  grep -q "'1e39' in column 'a' is not a finite number" err.txt || fail "1e39 refused as: $(cat err.txt)"
}

# A byte-order mark is no part of the first column's name, and run's CSV
# quotes labels that hold commas or quotes, so that a CSV reader gets them back.
text_fields() {
  printf '\xef\xbb\xbfa,class\n0,"red, dark"\n1,"say ""hi"""\n0,"red, dark"\n1,"say ""hi"""\n' >labels.csv
  "$plexa" train labels.csv --epochs 200 --quiet --out labels.net >/dev/null
  grep -q '"name": "a"' labels.net.scale.json || fail "the first column's name is not 'a': $(cat labels.net.scale.json)"
  "$plexa" run labels.net labels.csv >run.txt
  cat run.txt
  python3 -c 'import csv, sys
rows = list(csv.reader(open(sys.argv[1], newline="")))
assert rows[0] == ["red, dark", "say \"hi\"", "predicted"], rows[0]
assert [row[2] for row in rows[1:]] == ["red, dark", "say \"hi\""] * 2, rows
assert all(len(row) == 3 for row in rows), rows' run.txt || fail "run's output does not read back as CSV"
}

# The most memory a running process has held, in kB.
peak_memory() { awk '/^VmHWM/ { print $2 }' "/proc/$1/status"; }

# run reads a row and writes a row: the first outputs come while the input
# is still open, and a million rows more (16 MB) leave its peak memory where
# one row left it. AddressSanitizer keeps freed memory for a while, so the
# bound is not checked under it.
run_streams() {
  "$plexa" train "$examples/iris.csv" --epochs 5 --quiet --out iris.net >/dev/null
  mkfifo rows
  "$plexa" run iris.net - <rows >out.txt &
  local pid=$!
  exec 3>rows
  printf 'sepal_length,sepal_width,petal_length,petal_width\n5.1,3.5,1.4,0.2\n' >&3
  wait_for_lines out.txt 2
  local before after
  before=$(peak_memory $pid)
  awk 'BEGIN { for (i = 0; i < 1000000; i++) print "6.3,2.5,5.0,1.9" }' >&3
  wait_for_lines out.txt 1000002
  after=$(peak_memory $pid)
  exec 3>&-
  wait $pid || fail "run failed"
  echo "peak memory ${before} kB after one row, ${after} kB after a million more"
  [ -n "${ASAN_OPTIONS:-}" ] || [ "$after" -lt $((before + 8192)) ] || fail "run's memory grew with its input"
  [ "$(tail -1 out.txt | cut -d, -f4)" = virginica ] || fail "the last row is not predicted virginica"
}

# A FIFO as DATA that has no writer yet: the tool says on standard error
# that it waits for one, and takes a writer that comes later, for run and
# for train; a writer that leaves without writing ends it with an error.
fifo_data() {
  "$plexa" train "$examples/iris.csv" --epochs 5 --quiet --out iris.net >/dev/null
  mkfifo rows
  local note="^plexa: note: rows is a FIFO with nothing to read yet; waiting for its writer$" pid status=0
  "$plexa" run iris.net rows >out.txt 2>err.txt &
  pid=$!
  wait_for_pattern err.txt "$note"
  kill -0 $pid 2>/dev/null || fail "run did not wait for the writer"
  head -3 "$examples/iris.csv" >rows
  wait $pid || fail "run failed once the writer came: $(cat err.txt)"
  [ "$(wc -l <out.txt)" -eq 3 ] || fail "run printed $(wc -l <out.txt) lines for two rows"

  "$plexa" train rows --epochs 1 --quiet --out fifo.net 2>err.txt &
  pid=$!
  wait_for_pattern err.txt "$note"
  cat "$examples/iris.csv" >rows
  wait $pid || fail "train failed once the writer came: $(cat err.txt)"
  [ -f fifo.net ] || fail "train on the FIFO saved no network"

  "$plexa" run iris.net rows >out.txt 2>err.txt &
  pid=$!
  wait_for_pattern err.txt "$note"
  : >rows
  wait $pid || status=$?
  [ $status -eq 1 ] || fail "a writer that wrote nothing: status $status"
  grep -q "^plexa: rows: empty, expected a header row" err.txt || fail "no error for the empty FIFO: $(cat err.txt)"
}

# train holds the data once, as numbers: on a narrow file of 4 million rows
# (16 MB), with a validation split, its peak memory stays within 5 times the
# file's size (plus 8 MB for the program), the bound docs/cli-memory.md gives.
train_memory() {
  bash "$(dirname "$0")/make_csv.sh" narrow 4000000 >narrow.csv
  local peak size
  peak=$(python3 -c 'import resource, subprocess, sys
subprocess.run(sys.argv[1:], check=True, stdout=subprocess.DEVNULL)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)' \
    "$plexa" train narrow.csv --epochs 1 --validation-split 0.3 --quiet --out narrow.net)
  size=$(($(stat -c %s narrow.csv) / 1024))
  echo "peak memory $peak kB for a $size kB file"
  [ -n "${ASAN_OPTIONS:-}" ] || [ "$peak" -le $((5 * size + 8192)) ] || fail "peak memory $peak kB, over 5 x $size kB + 8 MB"
}

# Outputs that are symbolic links stay links: the files they point to are
# replaced, keeping their permissions. (Devices and pipes are refused: see
# the cli_refusal cases.)
outputs_through_links() {
  local file
  mkdir real
  for file in iris.net iris.net.scale.json curve.svg; do
    echo old >"real/$file" && chmod 640 "real/$file" && ln -s "real/$file" "$file"
  done
  "$plexa" train "$examples/iris.csv" --epochs 5 --validation-split 0.3 --quiet --out iris.net --plot curve.svg \
    >/dev/null
  for file in iris.net iris.net.scale.json curve.svg; do
    [ -L "$file" ] || fail "$file is no longer a symbolic link"
    [ "$(cat "real/$file")" != old ] || fail "real/$file still holds the old contents"
    [ "$(stat -c %a "real/$file")" = 640 ] || fail "real/$file has mode $(stat -c %a "real/$file"), expected 640"
  done
  "$plexa" info iris.net >/dev/null || fail "the network written through the link does not load"
  # Continuing a network through its link keeps the link and a private mode.
  chmod 600 real/iris.net real/iris.net.scale.json
  "$plexa" train "$examples/iris.csv" --net iris.net --epochs 2 --quiet >/dev/null
  for file in iris.net iris.net.scale.json; do
    [ -L "$file" ] || fail "train --net replaced the link $file"
    [ "$(stat -c %a "real/$file")" = 600 ] || fail "real/$file has mode $(stat -c %a "real/$file"), expected 600"
  done
  no_partial_files
}

# script(1) gives plexa a terminal; its log holds what the terminal showed.
progress_on_terminal_only() {
  script -qec "$plexa train $examples/iris.csv --epochs 50 --out iris.net" terminal.log >/dev/null
  grep -q 'patterns/s' terminal.log || fail "no progress line on a terminal"
  grep -q 'error per epoch' terminal.log || fail "no chart"
  "$plexa" train "$examples/iris.csv" --epochs 50 --out iris.net >out.txt 2>err.txt
  [ ! -s err.txt ] || fail "a progress line on a file: $(cat err.txt)"
}

# Ctrl-C during training: the network reached is saved, whole, and the exit
# status says the run was interrupted.
interrupt_saves() {
  "$plexa" train "$examples/digits.csv" --layers 64,32,10 --epochs 1000000 --out digits.net >out.txt 2>&1 &
  local pid=$! tries=0
  until grep -q 'training a' out.txt; do
    sleep 0.1
    tries=$((tries + 1))
    [ $tries -lt 300 ] || { kill -9 $pid; fail "training did not start"; }
  done
  sleep 1
  kill -INT $pid
  local status=0
  wait $pid || status=$?
  cat out.txt
  [ $status -eq 130 ] || fail "exit status $status after Ctrl-C, expected 130"
  grep -q 'interrupted after' out.txt || fail "no word of the interruption"
  "$plexa" info digits.net >/dev/null || fail "the saved network does not load"
  "$plexa" test digits.net "$examples/digits.csv" >/dev/null || fail "the saved network cannot be tested"
  no_partial_files
}

# Ctrl-C after training, while a large held-out part is measured, and
# during the one epoch's validation pass: the work stops, the network is
# saved whole and the status is 130. Each measuring pass takes about 1.5 s.
interrupt_after_training() {
  bash "$(dirname "$0")/make_csv.sh" narrow 1000000 >narrow.csv
  local when status pid
  for when in "training a" "training error"; do
    rm -f out.txt narrow.net
    "$plexa" train narrow.csv --layers 1,200,2 --epochs 1 --validation-split 0.9 --out narrow.net \
      >out.txt 2>&1 &
    pid=$!
    wait_for_pattern out.txt "^$when"
    [ "$when" = "training error" ] || sleep 0.5
    kill -INT $pid || fail "plexa ended before the Ctrl-C after '$when'"
    status=0
    wait $pid || status=$?
    cat out.txt
    [ $status -eq 130 ] || fail "exit status $status after Ctrl-C after '$when', expected 130"
    grep -q 'interrupted after' out.txt || fail "no word of the interruption"
    ! grep -q '^validation error' out.txt || fail "figures of a measurement cut short"
    "$plexa" info narrow.net >/dev/null || fail "the saved network does not load"
    no_partial_files
  done
}

demo() {
  "$plexa" demo --epochs 100 >out.txt
  cat out.txt
  grep -q 'error per epoch' out.txt || fail "the demo shows no curve"
  grep -q 'confusion matrix' out.txt || fail "the demo shows no confusion matrix"
  expect_accuracy out.txt "validation accuracy" 90
  grep -Eq '^held-out test: [0-9]+ of the 45 flowers never trained on are named right' out.txt ||
    fail "the demo does not tell the held-out result"
}

"$session"
