#!/usr/bin/env bash
# Checks the tool's Debian package that `cpack -G DEB` left in BUILD (a static build, with
# the default settings or others): it is the only encode_*.deb there, lintian reports
# nothing (pedantic and informational tags included), its files, owners and modes are the
# expected ones, its version is the project's (with the settings' suffix for other
# settings), its Built-Using names installed sources of the C library and the compiler's
# runtime, the same sources and settings built again in two fresh folders give the same
# bytes (it and the library's packages beside it, which packaging/check-libdeb.sh checks),
# and once installed, `encode` on PATH writes what BUILD/encode writes and `man encode`
# shows the page; removing and purging it leaves the system as it was. It follows the
# README's words: the package's files are those the README names, and it is installed and
# removed as the README says, with apt (where apt-get is) and with dpkg. Needs root, dpkg,
# lintian, man, cmake and a compiler; refuses to run where encode is installed already.
#   packaging/check-deb.sh build
set -euo pipefail
build=${1:?usage: packaging/check-deb.sh BUILD}
top=$(cd "$(dirname "$0")/.." && pwd)
reference=$(realpath "$build/encode")

fail() {
  echo "check-deb: $*" >&2
  exit 1
}

mapfile -t debs < <(find "$build" -name 'encode_*.deb' -not -path '*/_CPack_Packages/*')
[ ${#debs[@]} -eq 1 ] ||
  fail "want one encode_*.deb in $build outside _CPack_Packages, found ${#debs[@]}"
deb=${debs[0]}
mapfile -t packages < <(find "$build" -maxdepth 1 -name '*.deb' | sort)
echo "check-deb: $deb"

lintian --pedantic --display-info --fail-on error,warning,info,pedantic "$deb"

want_contents="drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
-rwxr-xr-x root/root ./usr/bin/encode
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/encode/
-rw-r--r-- root/root ./usr/share/doc/encode/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/encode/copyright
drwxr-xr-x root/root ./usr/share/lintian/
drwxr-xr-x root/root ./usr/share/lintian/overrides/
-rw-r--r-- root/root ./usr/share/lintian/overrides/encode
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man1/
-rw-r--r-- root/root ./usr/share/man/man1/encode.1.gz"
contents=$(dpkg-deb -c "$deb" | awk '{ print $1, $2, $6 }')
[ "$contents" = "$want_contents" ] || fail "contents differ:
$(diff <(echo "$want_contents") <(echo "$contents") || true)"
# The files the README's paragraph on the package names (its /usr/ paths) are the package's.
readme_files=$(awk '/^### The tool, as a Debian package/ { inside = 1; next }
  inside && /^#/ { exit }
  inside' "$top/README.md" | grep -o '`/usr/[^`]*`' | tr -d '`' | sort -u)
package_files=$(echo "$contents" | awk '$1 !~ /^d/ { print substr($3, 2) }' | sort)
[ "$readme_files" = "$package_files" ] || fail "the README names other files than the package's:
$(diff <(echo "$package_files") <(echo "$readme_files") || true)"
for command in 'sudo apt install ./build/encode_*.deb' 'sudo dpkg -i build/encode_*.deb' \
  'sudo apt remove encode' 'sudo dpkg -r encode'; do
  grep -qF "$command" "$top/README.md" || fail "the README no longer says: $command"
done

# The control fields, and the one version in the control file, the changelog and the page.
for field in Package Version Architecture Maintainer Section Description; do
  [ -n "$(dpkg-deb -f "$deb" "$field")" ] || fail "no $field field"
done
[ "$(dpkg-deb -f "$deb" Package)" = encode ] || fail "the package is not named encode"
[ -z "$(dpkg-deb -f "$deb" Depends)" ] || fail "Depends is not empty, yet the binary is static"
[ "$(dpkg-deb -f "$deb" Description | wc -l)" -ge 2 ] || fail "no extended description"
version=$(dpkg-deb -f "$deb" Version)
dpkg --validate-version "$version" || fail "$version is not a Debian version"

# The settings BUILD was configured with, for its version and for the builds again.
settings=()
for setting in ENCODE_EXPONENT ENCODE_MODULUS ENCODE_DEFAULT_KEY; do
  value=$(sed -n "s/^$setting:STRING=//p" "$build/CMakeCache.txt")
  settings+=("-D$setting=$value")
done
# The version: the project's for the defaults (also when given by value), and with the
# settings' suffix otherwise (the suffix itself is tested by the suite's configure runs).
project=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
if [ "$version" != "$project" ]; then
  [[ $version =~ ^$project\+e[0-9]+\.n[0-9]+\.k[0-9a-f]{8}$ ]] ||
    fail "version $version is neither $project nor $project+eE.nN.kKEYHASH"
  [ "${settings[*]}" != "-DENCODE_EXPONENT= -DENCODE_MODULUS= -DENCODE_DEFAULT_KEY=" ] ||
    fail "the default settings give version $version, not $project"
fi

# Built-Using: the C library's source and the compiler's, each one installed here.
built_using=$(dpkg-deb -f "$deb" Built-Using)
[[ $built_using =~ (^|, )glibc\ \(=\  ]] || fail "Built-Using names no glibc: '$built_using'"
[[ $built_using =~ (^|, )gcc-[0-9]+\ \(=\  ]] || fail "Built-Using names no gcc-N: '$built_using'"
installed_sources=$(dpkg-query -W -f='${source:Package} (= ${source:Version})\n')
IFS=, read -ra entries <<<"$built_using"
for entry in "${entries[@]}"; do
  grep -qxF "${entry# }" <<<"$installed_sources" ||
    fail "Built-Using names ${entry# }, which no installed package was built from"
done
unpacked=$(mktemp -d)
scratch=$(mktemp -d)
installed=no
cleanup() {
  [ $installed = no ] || dpkg -P encode >/dev/null || true
  rm -rf "$unpacked" "$scratch"
}
trap cleanup EXIT
dpkg-deb -x "$deb" "$unpacked"
dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -qx './md5sums' || fail "no md5sums"
zcat "$unpacked/usr/share/doc/encode/changelog.gz" | head -n 1 | grep -qF "encode ($version) " ||
  fail "the changelog's first entry is not for $version"
zcat "$unpacked/usr/share/man/man1/encode.1.gz" | head -n 1 | grep -qF "\"encode $version\"" ||
  fail "the man page does not show $version"

# Reproducible: two more builds of the package, in fresh folders of different path lengths,
# with BUILD's settings and the caller's environment (SOURCE_DATE_EPOCH, when set, as for
# BUILD; the same umask, which cpack gives the archive members' modes), give the same file
# as each other and as BUILD's, byte for byte.
for n in 1 2; do
  again=$scratch/build-$n$([ $n = 1 ] || echo /deeper/still)
  mkdir -p "$again"
  (cmake -S "$top" -B "$again" -DENCODE_TESTS=OFF "${settings[@]}" >/dev/null &&
     cmake --build "$again" -j 8 >/dev/null && cd "$again" && cpack -G DEB >/dev/null) ||
    fail "the package could not be built again in $again"
  for package in "${packages[@]}"; do
    cmp "$package" "$again/$(basename "$package")" ||
      fail "the package built again in $again differs from $package: it is not reproducible"
  done
done
echo "check-deb: built twice more in two folders, the same bytes:" \
  "$(for p in "${packages[@]}"; do echo "$(basename "$p") $(sha256sum <"$p" | cut -c1-16)"; done)"

# Install, run and remove on this machine, which must not have encode already.
! dpkg-query -W encode >/dev/null 2>&1 || fail "encode is installed already"
! command -v encode >/dev/null || fail "an encode is on PATH already: $(command -v encode)"
# What the package can leave: the paths it holds that exist, and dpkg's records of it.
paths=$(echo "$contents" | awk '{ print substr($3, 2) }')
snapshot() {
  for path in $paths; do [ ! -e "$path" ] || echo "$path"; done
  find /var/lib/dpkg/info -name 'encode.*'
}
before=$(snapshot)

mkdir "$scratch/reference"
cp "$top/examples/letter.txt" "$scratch/reference/letter.txt"
(cd "$scratch/reference" && "$reference" letter.txt >/dev/null) || fail "$build/encode failed"
# The installed tool, after HOW installed it: on PATH, as packed, writing what BUILD/encode
# writes, its page shown by man encode.
checkinstalled() {
  [ "$(command -v encode)" = /usr/bin/encode ] || fail "encode is not on PATH after $1"
  [ -z "$(dpkg -V encode)" ] || fail "installed files differ from the package's md5sums"
  rm -f "$scratch/letter.dnc"
  cp "$top/examples/letter.txt" "$scratch/letter.txt"
  (cd "$scratch" && encode letter.txt >stdout) || fail "the installed encode failed"
  printf 'Encrypting letter.txt\nOutput is letter.dnc\n' | cmp -s - "$scratch/stdout" ||
    fail "the installed encode printed: $(cat "$scratch/stdout")"
  cmp "$scratch/letter.dnc" "$scratch/reference/letter.dnc" ||
    fail "the installed encode wrote other numbers than $build/encode"
  [ "$(man -w encode)" = /usr/share/man/man1/encode.1.gz ] || fail "man finds no page for encode"
  man encode 2>/dev/null | grep -q "encode a text file into lowercase hex numbers" ||
    fail "man encode does not show the page"
}

# The README's first way: apt, given the package's path, and apt remove.
if command -v apt-get >/dev/null; then
  installed=yes
  apt-get install -y -qq "$(realpath "$deb")" >"$scratch/apt.log" 2>&1 ||
    fail "apt-get install of the package failed: $(cat "$scratch/apt.log")"
  checkinstalled "apt install"
  apt-get remove -y -qq encode >"$scratch/apt.log" 2>&1 ||
    fail "apt-get remove encode failed: $(cat "$scratch/apt.log")"
  [ "$(snapshot)" = "$before" ] || fail "apt remove left these behind or took them away:
$(diff <(echo "$before") <(snapshot) || true)"
  dpkg -P encode >/dev/null 2>&1
  installed=no
  ! dpkg-query -W encode >/dev/null 2>&1 || fail "dpkg still knows encode after apt remove"
fi

installed=yes
dpkg -i "$deb" >/dev/null
checkinstalled "dpkg -i"

# With no configuration files, removing is purging: both must leave the system as it was.
dpkg -r encode >/dev/null
[ "$(snapshot)" = "$before" ] || fail "dpkg -r left these behind or took them away:
$(diff <(echo "$before") <(snapshot) || true)"
dpkg -P encode >/dev/null 2>&1
installed=no
[ "$(snapshot)" = "$before" ] || fail "dpkg -P changed the system"
! dpkg-query -W encode >/dev/null 2>&1 || fail "dpkg still knows encode after -r and -P"
echo "check-deb: lintian clean, contents as the README says, installed, ran and removed cleanly"
