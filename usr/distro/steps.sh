# The step runner the distribution scripts share: a script sets `suite` to its name, defines a
# function st_NAME per step and calls `step NAME EXPECTED`; `steps_done` prints the count and
# gives the script's exit status.
passed=0
failed=0

# step NAME EXPECTED: runs the function st_NAME, its standard output and error together, and
# compares them with EXPECTED (the shell's own comparison: no tool under test judges itself).
step() {
	echo "utest: [RUN ] $suite.$1"
	got=$(st_$1 2>&1)
	if [ "$got" = "$2" ]; then
		echo "utest: [ OK ] $suite.$1"
		passed=$((passed + 1))
	else
		echo "--- expected:"
		echo "$2"
		echo "--- got:"
		echo "$got"
		echo "utest: [FAIL] $suite.$1"
		failed=$((failed + 1))
	fi
}

steps_done() {
	echo "$suite: $passed steps passed, $failed failed"
	[ $failed = 0 ]
}
