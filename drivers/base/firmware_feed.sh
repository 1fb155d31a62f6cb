#!/bin/sh
# Answers a pending firmware load the way a hot-plug helper does: $1 is the firmware name, $2
# the file with its image. The loading file brackets the data written in between.
set -e
dir=/sys/class/firmware/$1
echo 1 > "$dir/loading"
cat "$2" > "$dir/data"
echo 0 > "$dir/loading"
