#!/usr/bin/env python3
"""Prints the figures of one bench/run: per case the median and range of
tesk and of its peer, their ratio and the target it is held to.

usage: report.py <results dir> <case>...

Reads <case>.json (hyperfine, one entry per run, named tesk, peer or loop)
for the wall times, <case>.<who>.rusage (lines of user seconds, system
seconds, peak RSS in KiB, from bench/rusage) for CPU and memory, and
sizes (lines of case, bytes, what they are) for the sizes that a case's
peak memory is held against. A case with a loop (a third command, for
reference) gets a line of it under each figure; one with <case>.one.rusage
holds tesk's peak memory to that command's and its size.
"""
import json
import os
import statistics
import sys

# What each case is held to: (measure, limit). A ratio is tesk / peer; "doc"
# is tesk's peak RSS over the size in the sizes file (the log document, the
# process list with the huge "Hash", or the bytes tesk printed for reload).
# "one" bounds tesk's peak RSS by that many times the peak RSS of the case's
# one-remote command, plus the size in the sizes file (the fleet's replies).
TARGETS = {
    "small": [("wall", 0.25), ("cpu", 0.15)],
    "logs": [("wall", 1.00), ("doc", 1.5)],
    "list": [("wall", 1.00), ("cpu", 2.0)],
    "listjq": [("wall", 0.5)],
    "hash": [("doc", 3.0)],
    "reload": [("doc", 1.1)],
    "nagle": [("wall", 0.5)],
    "start": [("wall", 1.5), ("rss", 1.5)],
    "start50": [("wall", 1.0)],
    "fleet": [("wall", 0.5), ("cpu", 0.3), ("one", 2.0)],
}
TITLES = {
    "small": "small command (list of 3 processes)",
    "logs": "bulk logs (64 MiB log document)",
    "list": "big list (20,000 processes), against the raw transfer",
    "listjq": "big list (20,000 processes), against jq",
    "hash": "one huge field (3 processes, a 100 MB \"Hash\")",
    "reload": "reload with a huge answer",
    "nagle": "small command, server with Nagle on (paramiko)",
    "start": "start-up, empty registry",
    "start50": "start-up, 50 remotes",
    "fleet": "fifty remotes, 8 at a time (list of 3 processes each)",
}
RAW = "ssh -tt -o KexAlgorithms=curve25519-sha256"
PEERS = {
    "small": "ssh -tt <agent list>",
    "logs": f"{RAW} <sudo cat> >/dev/null",
    "list": f"{RAW} <agent list> >/dev/null",
    "listjq": "ssh -tt <agent list> | jq .",
    "hash": "ssh -tt <agent list> | jq .",
    "reload": f"{RAW} <agent reload> >/dev/null",
    "nagle": "ssh -tt <agent list>",
    "start": "ssh -V",
    "start50": "secret-tool search --all",
    "fleet": "parallel-ssh -p 8 <ssh -tt agent list>; loop: ssh -tt one remote after another",
}


def wall_times(path):
    with open(path) as f:
        results = json.load(f)["results"]
    times = {"tesk": [], "peer": [], "loop": []}
    for r in results:
        times[r["command"]].extend(r["times"])
    return times


def rusage(path):
    cpu, rss = [], []
    if not os.path.exists(path):
        return cpu, rss
    with open(path) as f:
        for line in f:
            user, system, kib = line.split()
            cpu.append(float(user) + float(system))
            rss.append(int(kib) * 1024)
    return cpu, rss


def spread(values, unit):
    if not values:
        return "n/a"
    scale, suffix = unit
    med = statistics.median(values) * scale
    return f"{med:8.1f} {suffix} ({min(values) * scale:.1f}-{max(values) * scale:.1f})"


MS = (1000.0, "ms")
MB = (1.0 / 1e6, "MB")


def ratio(tesk, other):
    """tesk / other of the medians."""
    other_median = statistics.median(other)
    return statistics.median(tesk) / other_median if other_median else float("inf")


def verdict(value, limit):
    return "met" if value <= limit else "MISSED"


def sizes(path):
    found = {}
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                case, size, what = line.rstrip("\n").split(" ", 2)
                found[case] = (int(size), what)
    return found


def main():
    results, cases = sys.argv[1], sys.argv[2:]
    doc_sizes = sizes(os.path.join(results, "sizes"))
    missed = []
    print("Medians, (min-max) over the runs; ratio = tesk / peer of the medians.")
    for case in cases:
        times = wall_times(os.path.join(results, f"{case}.json"))
        tesk_cpu, tesk_rss = rusage(os.path.join(results, f"{case}.tesk.rusage"))
        peer_cpu, peer_rss = rusage(os.path.join(results, f"{case}.peer.rusage"))
        loop_cpu, loop_rss = rusage(os.path.join(results, f"{case}.loop.rusage"))
        rows = {
            "wall": (times["tesk"], times["peer"], times["loop"], MS),
            "cpu": (tesk_cpu, peer_cpu, loop_cpu, MS),
            "rss": (tesk_rss, peer_rss, loop_rss, MB),
        }
        limits = dict(TARGETS[case])
        print()
        print(f"{TITLES[case]}  [peer: {PEERS[case]}; {len(times['tesk'])} timed runs, "
              f"{len(tesk_cpu)} under bench/rusage]")
        for name, (tesk, peer, loop, unit) in rows.items():
            if not tesk or not peer:
                continue
            line = f"  {name:4}  tesk {spread(tesk, unit):32} peer {spread(peer, unit):32} ratio {ratio(tesk, peer):5.2f}"
            if name in limits:
                ok = verdict(ratio(tesk, peer), limits[name])
                line += f"   target <= {limits[name]:<4} {ok}"
                if ok != "met":
                    missed.append(f"{case} {name}")
            print(line)
            if loop:
                print(f"  {'':4}  {'':38}loop {spread(loop, unit):32} ratio {ratio(tesk, loop):5.2f}"
                      "   (tesk / loop, for reference)")
        if "doc" in limits and not (tesk_rss and case in doc_sizes):
            print("  tesk peak RSS: no figure (no runs under bench/rusage, or no size)")
            missed.append(f"{case} peak RSS")
        elif "doc" in limits:
            doc_bytes, doc = doc_sizes[case]
            times_doc = statistics.median(tesk_rss) / doc_bytes
            ok = verdict(times_doc, limits["doc"])
            print(f"  tesk peak RSS = {times_doc:.2f} x the {doc} ({doc_bytes / 1e6:.1f} MB)"
                  f"   target <= {limits['doc']}x {ok}")
            if ok != "met":
                missed.append(f"{case} peak RSS")
        if "one" in limits:
            _, one_rss = rusage(os.path.join(results, f"{case}.one.rusage"))
            if not (tesk_rss and one_rss and case in doc_sizes):
                print("  tesk peak RSS: no figure (no runs under bench/rusage, or no size)")
                missed.append(f"{case} peak RSS")
            else:
                reply_bytes, what = doc_sizes[case]
                one = statistics.median(one_rss)
                bound = limits["one"] * one + reply_bytes
                peak = statistics.median(tesk_rss)
                ok = verdict(peak, bound)
                print(f"  tesk peak RSS {peak / 1e6:.1f} MB against {limits['one']} x one remote's list "
                      f"({one / 1e6:.1f} MB) + the {what} ({reply_bytes / 1e6:.2f} MB) = {bound / 1e6:.1f} MB"
                      f"   ratio {peak / bound:.2f}   target <= 1 {ok}")
                if ok != "met":
                    missed.append(f"{case} peak RSS")
    print()
    print("Targets missed: " + (", ".join(missed) if missed else "none"))


if __name__ == "__main__":
    main()
