"""Object-store export and import of 10^5 shapes and of nested Python values, as JSON text
and as MessagePack, beside Python's json module on the same data (the shapes as plain
dicts of the same fields). Each case runs in a fresh process so its peak memory (VmHWM,
reset before the measured step) is its own. Ratios are ours over json's: below 1 means we
are faster or smaller."""
import json
import os
import subprocess
import sys
import time

COUNT = 100_000


def shapes():
    import quarvane as q

    out = []
    for i in range(COUNT):
        k = i % 3
        if k == 0:
            out.append(q.Rectangle(center=(i, 1), size=(2, 3), rotation=i % 90))
        elif k == 1:
            out.append(q.Circle(2, center=(i, 0)))
        else:
            out.append(q.Polygon([(i, 0), (i + 1, 0), (i + 1, 1), (i, 2)]))
    return out


def shape_dicts():
    # The same fields as the stored bodies, for the json peer.
    out = []
    for i in range(COUNT):
        k = i % 3
        if k == 0:
            out.append({"center": [i * 100000, 100000], "size": [200000, 300000], "rotation": float(i % 90)})
        elif k == 1:
            out.append({"radius": [200000, 200000], "inner_radius": [0, 0], "center": [i * 100000, 0],
                        "sector": [0.0, 0.0], "rotation": 0.0, "min_evals": 0})
        else:
            out.append({"vertices": [[i * 100000, 0], [i * 100000 + 100000, 0],
                                     [i * 100000 + 100000, 100000], [i * 100000, 200000]], "holes": []})
    return out


def nested_values():
    return [{"name": f"item{i}", "values": [i, i * 0.5, [i, [i + 1, {"k": "v"}]]], "flag": i % 2 == 0}
            for i in range(COUNT)]


def reset_peak():
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def peak_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def measure(function):
    reset_peak()
    base = peak_kib()
    t0 = time.perf_counter()
    result = function()
    elapsed = time.perf_counter() - t0
    return result, elapsed, max(peak_kib() - base, 0)


def document_path(case):
    # The import cases read what the export case of the same data wrote, so the importing
    # process has made no large allocations before its measured step.
    kind, data_name, _ = case.split(":")
    return os.path.join(os.environ["BENCH_STORE_DIR"], f"{kind}-{data_name}.bin")


def save(case, encoded):
    with open(document_path(case), "wb") as f:
        f.write(encoded)


def load(case):
    with open(document_path(case), "rb") as f:
        return f.read()


def run_case(case):
    """One measurement in this process; prints 'seconds peak_kib bytes'. Export cases must
    run before the import cases of the same data."""
    kind, data_name, op = case.split(":")
    if kind == "ours":
        from quarvane import extension as ext

        use_json = data_name.endswith("json")
        data = shapes() if data_name.startswith("shapes") else nested_values()
        if op == "export":
            (objects, encoded), seconds, peak = measure(lambda: ext._export(*data, use_json=use_json))
            save(case, encoded)
        else:
            encoded = load(case)
            _, seconds, peak = measure(lambda: ext._import(byte_repr=encoded, use_json=use_json))
    else:
        data = shape_dicts() if data_name.startswith("shapes") else nested_values()
        if op == "export":
            encoded, seconds, peak = measure(lambda: json.dumps(data, separators=(",", ":")).encode())
            save(case, encoded)
        else:
            encoded = load(case)
            _, seconds, peak = measure(lambda: json.loads(encoded))
    print(seconds, peak, len(encoded))


def spawn(case):
    env = dict(os.environ)
    out = subprocess.run([sys.executable, __file__, case], capture_output=True, text=True, env=env, check=True)
    seconds, peak, size = out.stdout.split()
    return float(seconds), int(peak), int(size)


def main():
    import tempfile

    directory = tempfile.TemporaryDirectory()
    os.environ["BENCH_STORE_DIR"] = directory.name
    print(f"{COUNT} objects per case; time, objects per second, peak memory above the data, document size")
    for data_name in ("shapes", "values"):
        results = {}
        for op in ("export", "import"):
            results["peer", op] = spawn(f"peer:{data_name}:{op}")
            for encoding in ("json", "msgpack"):
                results[encoding, op] = spawn(f"ours:{data_name}-{encoding}:{op}")
        for op in ("export", "import"):
            peer = results["peer", op]
            for encoding in ("json", "msgpack"):
                ours = results[encoding, op]
                label = f"{data_name:<6} {op:<6} {encoding:<7}"
                print(f"{label} {ours[0] * 1e3:9.1f} ms {COUNT / ours[0]:10.0f}/s {ours[1] / 1024:8.1f} MiB "
                      f"{ours[2] / 1e6:7.2f} MB | json {peer[0] * 1e3:9.1f} ms {peer[1] / 1024:8.1f} MiB "
                      f"{peer[2] / 1e6:7.2f} MB | time ratio {ours[0] / peer[0]:5.2f} "
                      f"memory ratio {ours[1] / max(peer[1], 1):5.2f}")


if __name__ == "__main__":
    if len(sys.argv) > 1:
        run_case(sys.argv[1])
    else:
        main()
