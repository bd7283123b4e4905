#!/usr/bin/env bash
# Installs the Debian packages that the build and the tests need, when missing.
set -euo pipefail
# e2fsprogs, mount and util-linux: the block-device test makes, attaches and mounts a volume.
# exfat-fuse, exfatprogs, ntfs-3g and btrfs-progs: the save tests on exFAT, NTFS and btrfs volumes
# (btrfs-progs also turns quotas on and sets a subvolume's limit; mount, from mount, mounts the overlay).
# xfsprogs: the save test on an xfs volume (mkfs.xfs).
# g++-mingw-w64-x86-64-posix, wine64 and wine (wine, wineboot, wineserver): the Windows check.
packages=(g++ cmake ninja-build pkg-config qtbase5-dev qtbase5-dev-tools libgtest-dev libbenchmark-dev
          e2fsprogs mount util-linux exfat-fuse exfatprogs ntfs-3g btrfs-progs xfsprogs
          g++-mingw-w64-x86-64-posix wine64 wine)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi
