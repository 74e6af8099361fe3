#!/usr/bin/env bash
# Installs Debian's firefox-esr when no Firefox is on this machine.
set -euo pipefail
command -v firefox-esr >/dev/null 2>&1 || command -v firefox >/dev/null 2>&1 && exit 0
if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq firefox-esr >/dev/null
else
    echo "error: firefox-esr is missing; install it (apt-get install firefox-esr)" >&2
    exit 1
fi
