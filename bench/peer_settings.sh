# Sourced by the benchmarks that run 7zz beside vuro at the same settings.

# settings PRESET: the 7zz method string with vuro's options for the preset.
settings() {
    case $1 in
        1) echo "d=1m:fb=128:mc=8:mf=hc4:a=0" ;;
        6) echo "d=8m:fb=64:mc=48:mf=bt4:a=1" ;;
        9) echo "d=64m:fb=64:mc=48:mf=bt4:a=1" ;;
        *) echo "no 7zz mapping for preset $1" >&2; exit 1 ;;
    esac
}

# block_size PRESET: vuro's default Block size, three times the dictionary (at least 1 MiB).
block_size() {
    case $1 in
        1) echo 3m ;;
        6) echo 24m ;;
        9) echo 192m ;;
    esac
}
