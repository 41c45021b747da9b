#!/usr/bin/env bash
# Builds the Debian packages in build-package/, adds them to the signed apt repository in
# build-package/apt/ (beside the versions already there), and prints the path of the program's
# package (the only line on standard output; the build talks on standard error).
#
# The service origin is fixed when the program is built: VANTEL_SERVICE_ORIGIN (an https origin;
# https://fichaje.vantel.es when unset). VANTEL_SERVICE_CA may name an extra CA file; the program
# reads it from that same path on every machine the package is installed on.
# VANTEL_PACKAGE_REVISION: the Debian revision ("2" or "0.1.0-2"), so that a package rebuilt from
# the same version upgrades the installed one; none when unset.
# VANTEL_APT_URL: the repository's address that the source package vantel-fichaje-pc-apt-source
# points apt at (http or https; the service origin followed by /apt/ when unset).
# VANTEL_APT_KEY: the repository's signing key, a file with the secret key or a key id in the
# caller's keyring; when unset a throw-away key is made once in build-package/apt-signing-key/ and
# kept for the next runs (for local use only: it says so).
# VANTEL_PACKAGE_DIR: another folder than build-package/ (the build and the repository in it).
# VANTEL_PACKAGE_JOBS: compile jobs (the number of processors when unset).
# Compiler and linker flags are Debian's (dpkg-buildflags, with every hardening feature).
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=common.sh
. "$ROOT/scripts/common.sh"
if [ -z "${VANTEL_DEPS_DONE:-}" ]; then ensure_deps build; fi
as_invoking_user "${BASH_SOURCE[0]}" "$@"

BUILD="${VANTEL_PACKAGE_DIR:-$ROOT/build-package}"
mkdir -p "$BUILD"
BUILD=$(realpath "$BUILD")
REPO="$BUILD/apt"
ORIGIN="${VANTEL_SERVICE_ORIGIN:-https://fichaje.vantel.es}"
CA="${VANTEL_SERVICE_CA:-}"
if [ -n "$CA" ]; then CA=$(realpath "$CA"); fi
REVISION="${VANTEL_PACKAGE_REVISION:-}"
APT_URL="${VANTEL_APT_URL:-$ORIGIN/apt/}"
# The address goes into a file apt reads: one line of a plain URL, nothing that could start
# another field or option.
if ! [[ "$APT_URL" =~ ^https?://[A-Za-z0-9.-]+(:[0-9]{1,5})?(/[A-Za-z0-9._~/-]*)?$ ]]; then
  echo "VANTEL_APT_URL must be a plain http(s) address (host, port, path): $APT_URL" >&2
  exit 1
fi
case "$APT_URL" in */) ;; *) APT_URL="$APT_URL/" ;; esac

PACKAGE=vantel-fichaje-pc
SOURCE_PACKAGE=$PACKAGE-apt-source
KEYRING_NAME=$PACKAGE-archive-keyring.pgp
MAINTAINER="Vantel <pantalla@vantel.es>"

export DEB_BUILD_MAINT_OPTIONS=hardening=+all
CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
LDFLAGS="$(dpkg-buildflags --get LDFLAGS)"

{
  # Build type None: the flags are Debian's alone, as debhelper builds CMake projects.
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=None -DBUILD_TESTING=OFF \
    -DCMAKE_CXX_FLAGS="$CXXFLAGS" -DCMAKE_EXE_LINKER_FLAGS="$LDFLAGS" \
    -DVANTEL_SERVICE_ORIGIN="$ORIGIN" -DVANTEL_SERVICE_CA="$CA" \
    -DVANTEL_PACKAGE_REVISION="$REVISION"
  cmake --build "$BUILD" -j"${VANTEL_PACKAGE_JOBS:-$(nproc)}"
  rm -f "$BUILD"/*.deb
  (cd "$BUILD" && cpack -G DEB)
} >&2

shopt -s nullglob
debs=("$BUILD/$PACKAGE"_*.deb)
if [ ${#debs[@]} -ne 1 ]; then
  echo "expected one package in $BUILD, found ${#debs[@]}" >&2
  exit 1
fi
DEB=${debs[0]}
VERSION=$(dpkg-deb -f "$DEB" Version)

# ------------------------------------------------------------------ the signing key
# gpg works in a home of its own; only the public key leaves it.
SIGNING_HOME=""
OWN_HOME="" # a gpg home of this script's (not the caller's): its agent is ended afterwards
cleanup() {
  if [ -n "$OWN_HOME" ]; then
    gpgconf --homedir "$OWN_HOME" --kill gpg-agent 2>/dev/null || true
  fi
  if [ -n "${TEMP_HOME:-}" ]; then rm -rf "$TEMP_HOME"; fi
}
trap cleanup EXIT
gpg_() { gpg --homedir "$SIGNING_HOME" --batch --quiet "$@"; }

if [ -n "${VANTEL_APT_KEY:-}" ] && [ -f "$VANTEL_APT_KEY" ]; then
  TEMP_HOME=$(mktemp -d "${TMPDIR:-/tmp}/vantel-apt-key.XXXXXX")
  SIGNING_HOME=$TEMP_HOME
  OWN_HOME=$TEMP_HOME
  gpg_ --import "$VANTEL_APT_KEY" >&2
  KEY=$(gpg_ --with-colons --list-secret-keys | awk -F: '$1 == "fpr" { print $10; exit }')
  if [ -z "$KEY" ]; then
    echo "VANTEL_APT_KEY ($VANTEL_APT_KEY) holds no secret key" >&2
    exit 1
  fi
elif [ -n "${VANTEL_APT_KEY:-}" ]; then
  SIGNING_HOME=${GNUPGHOME:-$HOME/.gnupg}
  KEY=$VANTEL_APT_KEY
  if ! gpg_ --list-secret-keys "$KEY" >/dev/null 2>&1; then
    echo "VANTEL_APT_KEY ($KEY) is neither a key file nor a secret key in $SIGNING_HOME" >&2
    exit 1
  fi
else
  SIGNING_HOME="$BUILD/apt-signing-key"
  OWN_HOME=$SIGNING_HOME
  if [ ! -d "$SIGNING_HOME" ]; then
    mkdir -m 700 "$SIGNING_HOME"
    gpg_ --passphrase '' --quick-generate-key \
      "Vantel Fichaje repository, throw-away key for local use <pantalla@vantel.es>" \
      ed25519 sign never
  fi
  echo "VANTEL_APT_KEY is not set: the repository is signed with the throw-away key in" \
    "$SIGNING_HOME, for local use only; a vendor's release is signed with the vendor's key" \
    "(docs/packaging.md)." >&2
  KEY=$(gpg_ --with-colons --list-secret-keys | awk -F: '$1 == "fpr" { print $10; exit }')
fi
KEYRING="$BUILD/$KEYRING_NAME"
gpg_ --export "$KEY" >"$KEYRING"
if [ ! -s "$KEYRING" ]; then
  echo "cannot export the public key of $KEY" >&2
  exit 1
fi

# ------------------------------------------------------------------ the source package
# vantel-fichaje-pc-apt-source: the repository for apt (a deb822 source, signed by the keyring it
# installs) and the origin for unattended-upgrades. The source file is a link to the package's
# own copy, so that removing the package (not only purging it) turns the updates off. It is the
# vendor's own (a native package): 0.1.0-2 of the program comes with 0.1.0+2 of it.
SOURCE_VERSION=${VERSION//-/+}
changelog_date=$(date -R -u ${SOURCE_DATE_EPOCH:+-d "@$SOURCE_DATE_EPOCH"})
build_source_package() {
  local stage="$BUILD/apt-source"
  local share=/usr/share/$SOURCE_PACKAGE
  local doc=/usr/share/doc/$SOURCE_PACKAGE
  local changelog=changelog.gz
  rm -rf "$stage"
  mkdir -p "$stage/DEBIAN" "$stage/etc/apt/sources.list.d" "$stage/etc/apt/apt.conf.d" \
    "$stage$share" "$stage$doc" "$stage/usr/share/keyrings"
  install -m 644 "$KEYRING" "$stage/usr/share/keyrings/$KEYRING_NAME"
  cat >"$stage$share/$PACKAGE.sources" <<EOF
Types: deb
URIs: $APT_URL
Suites: ./
Signed-By: /usr/share/keyrings/$KEYRING_NAME
EOF
  ln -s "$share/$PACKAGE.sources" "$stage/etc/apt/sources.list.d/$PACKAGE.sources"
  cat >"$stage/etc/apt/apt.conf.d/50$SOURCE_PACKAGE" <<EOF
// Lets unattended-upgrades install new versions of the Vantel shop screen from its vendor's
// repository (the source in /etc/apt/sources.list.d/$PACKAGE.sources).
Unattended-Upgrade::Origins-Pattern {
        "origin=Vantel,label=$PACKAGE";
};
EOF
  install -m 644 "$ROOT/packaging/copyright" "$stage$doc/copyright"
  printf '%s (%s) unstable; urgency=medium\n\n  * The repository at %s,\n    signed with the key %s.\n\n -- %s  %s\n' \
    "$SOURCE_PACKAGE" "$SOURCE_VERSION" "$APT_URL" "$KEY" "$MAINTAINER" "$changelog_date" |
    gzip -9n >"$stage$doc/$changelog"
  chmod 644 "$stage$doc/$changelog"
  echo "/etc/apt/apt.conf.d/50$SOURCE_PACKAGE" >"$stage/DEBIAN/conffiles"
  (cd "$stage" && find usr -type f -print0 | sort -z | xargs -0 md5sum >DEBIAN/md5sums)
  cat >"$stage/DEBIAN/control" <<EOF
Package: $SOURCE_PACKAGE
Version: $SOURCE_VERSION
Architecture: all
Maintainer: $MAINTAINER
Installed-Size: $(du -sk --exclude=DEBIAN "$stage" | cut -f1)
Section: admin
Priority: optional
Multi-Arch: foreign
Homepage: https://fichaje.vantel.es
Description: apt repository of the Vantel shop screen
 Adds the vendor's signed repository of vantel-fichaje-pc to apt's sources,
 with its signing key, so that the system's updates bring new versions of the
 shop screen; unattended-upgrades may install them.
 .
 Remove this package to stop those updates.
EOF
  chmod 644 "$stage/DEBIAN/control" "$stage/DEBIAN/conffiles" "$stage/DEBIAN/md5sums"
  find "$stage" -type d -exec chmod 755 {} +
  rm -f "$BUILD/${SOURCE_PACKAGE}"_*.deb
  SOURCE_DEB="$BUILD/${SOURCE_PACKAGE}_${SOURCE_VERSION}_all.deb"
  dpkg-deb --root-owner-group -Zxz --build "$stage" "$SOURCE_DEB" >&2
}
build_source_package

# ------------------------------------------------------------------ the repository
# A flat repository: the packages in pool/, their index, and the Release file signed both ways
# (InRelease, and Release with Release.gpg). Packages of earlier runs stay.
mkdir -p "$REPO/pool"
for deb in "$DEB" "$SOURCE_DEB"; do
  if [ -e "$REPO/pool/$(basename "$deb")" ]; then
    echo "$(basename "$deb") was in the repository already: replaced (machines that have" \
      "the earlier one keep it; give a new build a new VANTEL_PACKAGE_REVISION)" >&2
  fi
  cp "$deb" "$REPO/pool/"
done
cp "$KEYRING" "$REPO/$KEYRING_NAME"
(
  cd "$REPO"
  rm -f Release InRelease Release.gpg
  apt-ftparchive packages pool >Packages
  gzip -9n -c Packages >Packages.gz
  apt-ftparchive \
    -o APT::FTPArchive::Release::Origin=Vantel \
    -o APT::FTPArchive::Release::Label=$PACKAGE \
    -o APT::FTPArchive::Release::Suite=stable \
    -o APT::FTPArchive::Release::Codename=vantel \
    -o "APT::FTPArchive::Release::Architectures=$(dpkg-deb -f "$DEB" Architecture) all" \
    -o "APT::FTPArchive::Release::Description=Vantel shop screen" \
    release . >"$BUILD/Release.new"
  mv "$BUILD/Release.new" Release
  gpg_ --yes --local-user "$KEY" --clearsign --output InRelease Release
  gpg_ --yes --local-user "$KEY" --armor --detach-sign --output Release.gpg Release
  gpgv --quiet --keyring "$KEYRING" InRelease 2>/dev/null
  gpgv --quiet --keyring "$KEYRING" Release.gpg Release 2>/dev/null
) >&2
echo "repository: $REPO ($(grep -c '^Package:' "$REPO/Packages") packages), for $APT_URL" >&2

echo "$DEB"
