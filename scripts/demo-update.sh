#!/usr/bin/env bash
# The demonstration update itself, on programs already built or installed:
#   demo-update.sh INSTALLATION MAKE-UPDATE DIR
# INSTALLATION holds scanner-update and add_db; the script lays out a scanner
# at revision 1.0 there and a local repository of three steps under DIR,
# brings the installation up to date with "scanner-update -v file
# <repository>" and shows what the update left behind. Exit status 0 when
# the update finished.
set -euo pipefail

section() { printf '\n==== %s ====\n' "$*"; }

inst=$(cd "$1" && pwd)
make_update=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
demo=$(mkdir -p "$3" && cd "$3" && pwd)
repo=$demo/repository
work=$demo/work
rm -rf "$repo" "$work"
mkdir -p "$repo" "$work"

# Entries are owned by whoever runs the demo, so that it also works without
# root; a real repository would give root's ids.
owner=(-o "$(id -u)" -g "$(id -g)")

section "Installation at revision 1.0 in $inst"
echo 1.0 >"$inst/current.rev"
mkdir -p "$inst/bin" "$inst/plugins" "$inst/etc"
printf '#!/bin/sh\necho "scanner engine 1.0"\n' >"$inst/bin/scanner"
chmod 0755 "$inst/bin/scanner"
printf 'check_ftp version 1\n' >"$inst/plugins/ftp.nasl"
printf 'api_key=not-for-everyone\n' >"$inst/etc/scanner.conf"
chmod 0600 "$inst/etc/scanner.conf" "$inst/plugins/ftp.nasl"
printf 'CVE-2024-0001\tFTP server allows anonymous upload\nCVE-2024-0002\tWeak SSH key exchange\n' \
  >"$work/base.vdb"
(cd "$inst" && ./add_db "$work/base.vdb" vulndata)
(cd "$inst" && ls -l --time-style=+ . bin plugins etc)

section "Repository of three steps in $repo"
# 1.0 -> 1.1: a changed plugin and a new one.
mkdir -p "$work/s11/plugins"
printf 'check_ftp version 2\n' >"$work/s11/plugins/ftp.nasl"
printf 'check_http version 1\n' >"$work/s11/plugins/http.nasl"
chmod 0644 "$work/s11/plugins/"*.nasl
printf 'Revision 1.1\n  - the FTP check also looks at FTPS\n  - new HTTP check' >"$work/n11"
"$make_update" "${owner[@]}" -a update-1.1.zip -n "$work/n11" "$work/s11" "$repo" 1.0 1.1

# 1.1 -> 1.2: new vulnerability records for the database.
mkdir -p "$work/s12"
printf 'CVE-2024-0002\tWeak SSH key exchange (fixed in OpenSSH 9.6)\nCVE-2024-0003\tHTTP request smuggling\n' \
  >"$work/vulns-1.2.vdb"
printf 'Revision 1.2\n  - two database records' >"$work/n12"
"$make_update" "${owner[@]}" -a update-1.2.zip -n "$work/n12" -d "$work/vulns-1.2.vdb" \
  "$work/s12" "$repo" 1.1 1.2

# 1.2 -> 1.3: a new engine and an update program that tidies the installation.
mkdir -p "$work/s13/bin"
printf '#!/bin/sh\necho "scanner engine 1.3"\n' >"$work/s13/bin/scanner"
chmod 0755 "$work/s13/bin/scanner"
printf '#!/bin/sh\necho "update program $0: engine now says: $(bin/scanner)"\ndate -u +%%F >installed-on\n' \
  >"$work/program-1.3"
printf 'Revision 1.3\n  - new scanner engine' >"$work/n13"
"$make_update" "${owner[@]}" -a update-1.3.zip -n "$work/n13" -p "$work/program-1.3" \
  "$work/s13" "$repo" 1.2 1.3
echo "update.rev:"
cat "$repo/update.rev"

section "Running: $inst/scanner-update -v file $repo"
"$inst/scanner-update" -v file "$repo" | tee "$work/run.out"

section "Result"
cd "$inst"
echo "current.rev: $(cat current.rev)"
echo "bin/scanner says: $(bin/scanner)"
echo
echo "Backup directories (the files each step replaced, with their modes):"
find backup -type f -printf '%m %p\n' | sort -k2
echo
echo "Database (./add_db -l vulndata):"
./add_db -l vulndata
echo
echo "Notes log (UpdateNotes):"
cat UpdateNotes
echo "Temporary directories (left empty): $(ls tmp | tr '\n' ' ')"
echo
summary=$(tail -n 1 "$work/run.out")
echo "$summary"
[[ $summary == "Update finished.  Current version is 1.3" ]]
