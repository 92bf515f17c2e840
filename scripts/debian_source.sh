# Sourced by the scripts that build against Debian's sources rather than its binary packages
# (scripts/libcxx.sh, scripts/tsan.sh). They set $deps, the folder of what they build once;
# apt runs there with a source list and state of its own: the system's apt configuration stays
# as it is.
apt=$deps/apt
aptopts=(-q -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$apt/sources"
  -o Dir::State::Lists="$apt/lists" -o Dir::Cache="$apt/cache" -o APT::Sandbox::User="$(id -un)")
# Unpacks the source package of the installed binary package $1 into $2.
debian_source() {
  local binary=$1 dest=$2 source version
  source=$(dpkg-query -W -f='${source:Package}' "$binary")
  version=$(dpkg-query -W -f='${source:Version}' "$binary")
  if [ ! -d "$apt/sources" ]; then
    mkdir -p "$apt/sources" "$apt/lists/partial" "$apt/cache/archives/partial"
    local release suite root
    release=$(. /etc/os-release && echo "$VERSION_CODENAME")
    for suite in "$release" "$release-updates" "$release-security"; do
      root=debian
      if [ "$suite" = "$release-security" ]; then root=debian-security; fi
      printf 'Types: deb-src\nURIs: http://deb.debian.org/%s\nSuites: %s\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n\n' \
        "$root" "$suite" >>"$apt/sources/debian.sources"
    done
    apt-get "${aptopts[@]}" update >/dev/null
  fi
  rm -rf "$dest" "$apt/get"
  mkdir -p "$apt/get"
  # The archive keeps only the newest source of a release: after a security update there is
  # no older one to have.
  (cd "$apt/get" && { apt-get "${aptopts[@]}" source --download-only "$source=$version" ||
    apt-get "${aptopts[@]}" source --download-only "$source"; } >/dev/null)
  dpkg-source --no-check -x "$(ls "$apt"/get/*.dsc)" "$dest" >/dev/null
  # dpkg-source leaves a copy of the upstream tarball beside what it unpacked.
  rm -rf "$apt/get" "$(dirname "$dest")"/*.orig.tar.*
}

# Puts cpp-httplib's whole header into $1, made once. Debian installs it split into a header of
# declarations and a library, which is built for libstdc++ and without the sanitizers' checks.
whole_httplib_header() {
  local dest=$1
  if [ -f "$dest/httplib.h" ]; then return; fi
  debian_source libcpp-httplib-dev "$deps/cpp-httplib-src"
  mkdir -p "$dest"
  cp "$deps/cpp-httplib-src/httplib.h" "$dest/"
  rm -rf "$deps/cpp-httplib-src" "$apt"
}
