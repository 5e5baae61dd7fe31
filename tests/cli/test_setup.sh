# The build-tool check of ./test.sh and ./demo.sh on a machine that lacks the tools: it installs
# them with apt-get (through sudo when not root) or stops with one line naming the packages.
# Tools are faked on a PATH of their own; nothing is installed for real.
script=$(cd "$(dirname "$0")/../.." && pwd)/cmake/prerequisites.sh
. "$(dirname "$0")/lib.sh"
shell=$(command -v sh)

# setup UID TOOL...: a fresh PATH directory with only the named tools (fakes) and env.
setup() {
    rm -rf bin log
    mkdir bin
    ln -s "$(command -v env)" bin/env
    printf '#!%s\necho %s\n' "$shell" "$1" > bin/id
    shift
    for tool in "$@"; do
        case $tool in
            apt-get) printf '#!%s\necho "apt-get $*" >> "%s/log"\nexit ${APT_STATUS:-0}\n' \
                         "$shell" "$WORK" > bin/apt-get ;;
            sudo) printf '#!%s\necho sudo >> "%s/log"\nexec "$@"\n' "$shell" "$WORK" > bin/sudo ;;
            *) printf '#!%s\nexit 0\n' "$shell" > "bin/$tool" ;;
        esac
    done
    chmod +x bin/*
}

# Each case: uid, apt-get exit status, expected exit status, what the log or stderr must hold
# ("-": nothing), tools.
while read -r uid apt_status want words tools; do
    setup "$uid" $tools
    what="uid $uid, apt $apt_status, tools: $tools"
    run "$want" "$what" env -u CC -u CXX PATH="$WORK/bin" APT_STATUS="$apt_status" "$shell" "$script" try.sh ||
        continue
    case $words in
        -) [ ! -s log ] || fail "$what: apt-get ran: $(cat log)" ;;
        install) grep -q -x 'apt-get update -qq' log &&
                 grep -q 'apt-get install .*cmake ninja-build g++' log ||
                     fail "$what: apt-get calls: $(cat log 2>/dev/null)" ;;
        sudo) grep -q -x sudo log && grep -q 'apt-get install' log ||
                  fail "$what: no install through sudo: $(cat log 2>/dev/null)" ;;
        line) [ "$(grep -c 'missing' err)" -eq 1 ] &&
                  grep -q '^try.sh: missing .*: cmake ninja-build g++ ' err ||
                  fail "$what: expected one line naming the packages: $(cat err)" ;;
    esac
done <<CASES
0 0 0 install apt-get
1000 0 0 sudo apt-get sudo
1000 0 1 line apt-get
0 100 1 line apt-get
0 0 1 line
0 0 0 - cmake ninja gcc g++
0 0 0 - cmake make gcc g++
CASES
finish
