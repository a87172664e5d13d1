#!/usr/bin/env bash
# Generates the fuzz targets' seeds that cannot be committed as small files
# (compiled images, archives, databases) into <output>/<target>/:
#   fuzz/make_corpus.sh [<output>] [<target>...]
# <output> defaults to build/fuzz/corpus. Seeds made by our own writers come
# from the fuzz build's vantor_fuzz_seeds (fuzz/seeds/), found in
# $VANTOR_FUZZ_BIN (default build/fuzz/bin). With targets named, only theirs are
# made. Each target's seeds come from one function corpus_<target>, which
# writes into the folder given as its argument; a target without one has
# only its committed seeds under fuzz/corpus/<target>/. A generator whose
# tool is missing leaves its folder empty with a note, never fails the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
output=${1:-$root/build/fuzz/corpus}
shift || true
mkdir -p "$output"
output=$(cd "$output" && pwd)

# Scratch space for the compilers, removed on exit.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

note() { echo "make_corpus: $*" >&2; }

bin=${VANTOR_FUZZ_BIN:-$root/build/fuzz/bin}
# seeds <kind> <folder> [<argument>...]: vantor_fuzz_seeds' seeds of a kind.
seeds() {
    if [ ! -x "$bin/vantor_fuzz_seeds" ]; then
        note "$bin/vantor_fuzz_seeds not built: '$1' skipped"
        return 0
    fi
    "$bin/vantor_fuzz_seeds" "$@"
}

# --- helpers -----------------------------------------------------------------

# join_seed <out> <first byte or -> <file>...: the files joined by the rule of
# fuzz_files.hpp (a 32-bit little-endian length before each), after one
# leading byte (a decimal value) unless it is "-"; "-" as a file is an empty one.
join_seed() {
    /usr/bin/python3 - "$@" <<'PY'
import struct, sys
out, first, files = sys.argv[1], sys.argv[2], sys.argv[3:]
data = b"" if first == "-" else bytes([int(first)])
for name in files:
    body = b"" if name == "-" else open(name, "rb").read()
    data += struct.pack("<I", len(body)) + body
open(out, "wb").write(data)
PY
}

have() {
    command -v "$1" >/dev/null 2>&1 || { note "$1 missing: skipped"; return 1; }
}

# --- generators, one per target -------------------------------------------
# Each is `corpus_<target> <folder>`. Add new targets below and list them in
# `generators`.

generators=()

# Freestanding images (no C library needed), as the image-processing tests
# build theirs: a leaf, an inlined helper, a call chain, a switch table.
image_source='
static inline __attribute__((always_inline)) int twice(int x) { return x * 2 + 1; }
__attribute__((noinline)) int leaf(int x) { return x ^ 0x5a; }
__attribute__((noinline)) int chain(int x) { return leaf(twice(x)) + twice(x + 3); }
__attribute__((noinline)) int pick(int x) {
    switch (x & 7) { case 0: return 3; case 1: return leaf(x); case 2: return 11; case 3: return chain(x);
                     case 4: return 17; case 5: return 19; default: return x; } }
int _start(void) { return pick(chain(7)); }
'

# compile_image <out> <clang target> <dwarf version> [<extra flags>...]
compile_image() {
    local out=$1 triple=$2 dwarf=$3
    shift 3
    printf '%s' "$image_source" > "$scratch/image.c"
    clang-19 --target="$triple" -ffreestanding -nostdlib -fno-stack-protector -g -gdwarf-"$dwarf" -O1 -fPIC \
        -shared -fuse-ld=lld -Wl,--build-id "$@" -o "$out" "$scratch/image.c"
}

# split_image <image> <debug out> [<link name>]: the debug information moved
# into its own file, the image keeping its build id and a debug link.
# The debug link names the debug file by another name than the image's own
# (fuzz-link.debug), so that only the link finds it in mode 3.
split_image() {
    local image=$1 debug=$2
    llvm-objcopy-19 --only-keep-debug "$image" "$debug"
    cp "$debug" "$scratch/fuzz-link.debug"
    llvm-objcopy-19 --strip-debug --add-gnu-debuglink="$scratch/fuzz-link.debug" "$image"
}

image_targets=(
    "aarch64 aarch64-linux-gnu"
    "arm armv7a-linux-gnueabihf -marm"
    "thumb armv7a-linux-gnueabihf -mthumb"
    "x86_64 x86_64-linux-gnu"
)

generators+=(elf_image)
corpus_elf_image() {
    local folder=$1 entry name triple flags dwarf
    have clang-19 && have llvm-objcopy-19 || return 0
    for entry in "${image_targets[@]}"; do
        read -r name triple flags <<<"$entry"
        for dwarf in 4 5; do
            local whole="$scratch/$name-$dwarf.so" split="$scratch/$name-$dwarf-split.so"
            compile_image "$whole" "$triple" "$dwarf" $flags
            cp "$whole" "$split"
            split_image "$split" "$scratch/libfuzz.so.debug"
            # Whole image, no debug file; split image with its debug file
            # named by build id (mode 1), in the build id's folder (mode 2),
            # by debug link (mode 3) and by the image's name (mode 4).
            join_seed "$folder/$name-dwarf$dwarf-whole" 0 "$whole" -
            join_seed "$folder/$name-dwarf$dwarf-build-id" 1 "$split" "$scratch/libfuzz.so.debug"
            join_seed "$folder/$name-dwarf$dwarf-build-id-folder" 2 "$split" "$scratch/libfuzz.so.debug"
            join_seed "$folder/$name-dwarf$dwarf-link" 3 "$split" "$scratch/libfuzz.so.debug"
            join_seed "$folder/$name-dwarf$dwarf-image-name" 4 "$split" "$scratch/libfuzz.so.debug"
        done
    done
}

generators+=(apk)
corpus_apk() {
    local folder=$1
    have clang-19 && have zip || return 0
    local tree="$scratch/apk"
    mkdir -p "$tree/lib/arm64-v8a" "$tree/lib/armeabi-v7a" "$tree/lib/x86_64" "$tree/assets"
    compile_image "$tree/lib/arm64-v8a/libfuzz.so" aarch64-linux-gnu 5
    compile_image "$tree/lib/armeabi-v7a/libfuzz.so" armv7a-linux-gnueabihf 4 -mthumb
    compile_image "$tree/lib/x86_64/libfuzz.so" x86_64-linux-gnu 4
    echo "not a library" > "$tree/assets/notes.txt"
    (cd "$tree" && zip -q -0 "$folder/stored.apk" lib/arm64-v8a/libfuzz.so assets/notes.txt)
    (cd "$tree" && zip -q -9 "$folder/deflated.apk" lib/armeabi-v7a/libfuzz.so lib/x86_64/libfuzz.so)
    (cd "$tree" && zip -q -0 "$folder/mixed.apk" lib/arm64-v8a/libfuzz.so &&
        zip -q -9 "$folder/mixed.apk" lib/x86_64/libfuzz.so assets/notes.txt)
}


generators+=(jitdump)
corpus_jitdump() {
    seeds jitdump "$1"
}

# The entries of the images the image target starts from.
generators+=(image_metadata)
corpus_image_metadata() {
    local folder=$1 entry name triple flags
    have clang-19 || return 0
    for entry in "${image_targets[@]}"; do
        read -r name triple flags <<<"$entry"
        compile_image "$scratch/lib$name.so" "$triple" 5 $flags
    done
    compile_image "$scratch/libx86_64-dwarf4.so" x86_64-linux-gnu 4
    seeds image_metadata "$folder" "$scratch"/lib*.so
}

# The test fixtures' ftrace descriptions with a record of each format, this
# machine's kallsyms (its first and last lines: the kernel's and modules')
# and a maps text.
generators+=(kernel_texts)
corpus_kernel_texts() {
    local folder=$1 events="$root/modules/data-source/tests/fixtures/ftrace/events" format name
    /usr/bin/python3 -c "import sys; sys.stdout.buffer.write(bytes(range(96)))" > "$scratch/record"
    for format in "$events"/*/*/format; do
        name=$(basename "$(dirname "$format")")
        join_seed "$folder/ftrace-$name" 1 "$events/header_event" "$events/header_page" "$format" "$scratch/record"
    done
    if [ -r /proc/kallsyms ]; then
        { head -n 60 /proc/kallsyms; tail -n 60 /proc/kallsyms; } > "$scratch/kallsyms"
        { printf '\x00\x40'; cat "$scratch/kallsyms"; } > "$folder/kallsyms"
    fi
    { printf '\x02'; head -c 4000 /proc/self/maps; } > "$folder/maps"
    bucket_seeds kernel_texts "$folder"
}

# capture_seeds <kind> <folder>: vantor_fuzz_capture_seeds' seeds of a kind,
# made from the suites' fixtures and the small perf recordings.
capture_seeds() {
    if [ ! -x "$bin/vantor_fuzz_capture_seeds" ]; then
        note "$bin/vantor_fuzz_capture_seeds not built: '$1' skipped"
        return 0
    fi
    "$bin/vantor_fuzz_capture_seeds" "$1" "$2" "$root/modules/testing/data/perf"
}

# The hoskel suites' captures: every table, both byte orders and widths.
generators+=(hoskel_convert)
corpus_hoskel_convert() {
    capture_seeds hoskel_convert "$1"
    bucket_seeds hoskel_convert "$1"
}

# The first data file of each small recording, transcoded.
generators+=(ozq_capture)
corpus_ozq_capture() {
    capture_seeds ozq_capture "$1"
    bucket_seeds ozq_capture "$1"
}

# The databases of a hoskel capture and of each recording, and indexes whose
# directories, streams or keyed-record owners share one bucket of an unseeded
# table.
generators+=(analysis_db)
corpus_analysis_db() {
    capture_seeds analysis_db "$1"
    /usr/bin/python3 "$root/fuzz/one_bucket_inputs.py" analysis_db "$1"
}

# Every document of those captures and databases, and documents whose
# machines or threads share one bucket of an unseeded table.
generators+=(metadata_documents)
corpus_metadata_documents() {
    capture_seeds metadata_documents "$1"
    /usr/bin/python3 "$root/fuzz/one_bucket_inputs.py" metadata_documents "$1"
}

# The samples, SPE and CAM reports of each recording, and report indexes of
# one bucket's ids as above.
generators+=(report_load)
corpus_report_load() {
    capture_seeds report_load "$1"
    /usr/bin/python3 "$root/fuzz/one_bucket_inputs.py" report_load "$1"
}

# bucket_seeds <target> <folder>: vantor_fuzz_bucket_seeds' one-bucket
# inputs of a target, which a table keyed by input survives only with a
# seeded hash: keys a standard table hashed by the identity puts in one
# bucket, each input at most 1.2 MB.
bucket_seeds() {
    if [ ! -x "$bin/vantor_fuzz_bucket_seeds" ]; then
        note "$bin/vantor_fuzz_bucket_seeds not built: '$1' skipped"
        return 0
    fi
    "$bin/vantor_fuzz_bucket_seeds" "$1" "$2"
}

# Threads of one bucket, raw and compressed (the committed seeds are in
# fuzz/corpus/qerb_read/).
generators+=(qerb_read)
corpus_qerb_read() {
    bucket_seeds qerb_read "$1"
}

# Perfetto sequences and interned contexts of one bucket.
generators+=(gpu_timeline_channels)
corpus_gpu_timeline_channels() {
    bucket_seeds gpu_timeline_channels "$1"
}

# KovNN labels and events of one bucket.
generators+=(kovnn_consume)
corpus_kovnn_consume() {
    bucket_seeds kovnn_consume "$1"
}

# Sample ids and attribute keys of one bucket.
generators+=(decode_frames)
corpus_decode_frames() {
    bucket_seeds decode_frames "$1"
}

# --- driver ------------------------------------------------------------------

wanted=("$@")
((${#wanted[@]} == 0)) && wanted=("${generators[@]}")
for wanted_target in "${wanted[@]}"; do
    if ! declare -F "corpus_$wanted_target" >/dev/null; then
        note "no generator for '$wanted_target'"
        continue
    fi
    rm -rf "${output:?}/$wanted_target"
    mkdir -p "$output/$wanted_target"
    "corpus_$wanted_target" "$output/$wanted_target"
    note "$wanted_target: $(find "$output/$wanted_target" -type f | wc -l) seeds"
done
