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

# Waits until what was written to the console has left the serial port: a crash or kexec ends
# this kernel without flushing the terminal's queue, and a loaded host can hold the port back
# (setting the console's own modes again is a change that waits for the output to drain).
console_drained() {
	stty -F /dev/console "$(stty -F /dev/console -g)" 2> /dev/null
}
