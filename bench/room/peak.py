#!/usr/bin/env python3
"""Runs a command and samples the used bytes of one file system (statvfs) as fast as it can
while the command runs. Prints "<peak-growth> <samples>" where the growth is the fullest moment
beyond what the file system held when the command started. The command's own exit status is
passed on.

    peak.py MOUNT_POINT COMMAND [ARG...]
"""
import os
import subprocess
import sys


def used(path):
    st = os.statvfs(path)
    return (st.f_blocks - st.f_bfree) * st.f_frsize


def main():
    mount, command = sys.argv[1], sys.argv[2:]
    start = used(mount)
    peak = start
    samples = 0
    child = subprocess.Popen(command, stdout=subprocess.DEVNULL)
    while child.poll() is None:
        now = used(mount)
        samples += 1
        if now > peak:
            peak = now
    print(peak - start, samples)
    sys.exit(child.returncode)


if __name__ == "__main__":
    main()
