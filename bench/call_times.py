"""Times the calls that read an input before a job converts it.

    python3 bench/call_times.py LIB IN OUT START_MS END_MS [RUNS]

LIB is a built libvorlo.so. Each run times vorlo_probe(IN), vorlo_start()
of [START_MS, END_MS) at 480 pixels and 15 fps, and the time from that
start to the job's end (status polled every 5 ms); prints the medians and
the last result report.
"""
import ctypes, sys, time, os
lib = ctypes.CDLL(sys.argv[1])
path = sys.argv[2].encode(); out = sys.argv[3].encode()
start, end = int(sys.argv[4]), int(sys.argv[5])
runs = int(sys.argv[6]) if len(sys.argv) > 6 else 5
lib.vorlo_probe.restype = ctypes.c_char_p
lib.vorlo_start.restype = ctypes.c_int32
lib.vorlo_start.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int64, ctypes.c_int64, ctypes.c_int32, ctypes.c_int32]
lib.vorlo_status.argtypes = [ctypes.c_int32]
lib.vorlo_free.argtypes = [ctypes.c_int32]
lib.vorlo_result.restype = ctypes.c_char_p
lib.vorlo_result.argtypes = [ctypes.c_int32]
probe, st, total = [], [], []
for _ in range(runs):
    t0 = time.monotonic(); lib.vorlo_probe(path); probe.append(time.monotonic() - t0)
    t0 = time.monotonic(); id_ = lib.vorlo_start(path, out, start, end, 480, 15); t1 = time.monotonic()
    assert id_ >= 0, id_
    while lib.vorlo_status(id_) in (0, 2):
        time.sleep(0.005)
    t2 = time.monotonic()
    res = lib.vorlo_result(id_).decode()
    assert lib.vorlo_status(id_) == 3, res
    lib.vorlo_free(id_)
    st.append(t1 - t0); total.append(t2 - t0)
med = lambda v: sorted(v)[len(v)//2]
print("probe %.3f s  start %.3f s  start-to-done %.3f s  (median of %d)" % (med(probe), med(st), med(total), runs))
print(res)
