"""Interpreter exit while a daemon thread is inside a blocking driver call.

CPython ends such a thread when it next reaches for the interpreter lock; the
process must still exit cleanly (status 0), whichever call the thread is in.
"""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap

import pytest

from kova_driver.testing import AuthMode, KovaTestServer, NoAnswer

# Runs in a fresh interpreter: connects to the test server of the parent test,
# starts a daemon thread in the blocking call, waits until the thread is inside
# it, and leaves the interpreter with the call still waiting.
_SCRIPT = """
import dis, sys, threading, time
import _kova_driver_py as kd

host, org, user, password, call, connected = sys.argv[1:7]
cfg = kd.SessionConfig()
cfg.host(host)
cfg.user(org, user, password)
h = cfg.build()
if connected == "1":
    assert h.status() is kd.SessionStatus.Connected
result, _cancel = h.submit_query("select 1") if call == "get" else (None, None)

def body():
    if call == "run_query":
        h.run_query("select 2")
    elif call == "get":
        result.get()
    else:
        h.status()

thread = threading.Thread(target=body, daemon=True)
thread.start()

# Inside the call: the thread's frame stands on the call instruction.
deadline = time.monotonic() + 30
while time.monotonic() < deadline:
    frame = sys._current_frames().get(thread.ident)
    if frame is not None and frame.f_code is body.__code__:
        ops = {i.offset: i.opname for i in dis.get_instructions(frame.f_code)}
        if ops.get(frame.f_lasti, "").startswith("CALL"):
            break
    time.sleep(0.01)
else:
    raise SystemExit("the thread never entered the call")
if sys.argv[7] == "1":
    # A query is on the wire: wait until the parent's server has it.
    print("waiting", flush=True)
    sys.stdin.readline()
print("exiting", flush=True)


class SlowTeardown:
    # Dropped with the sys module's attributes, once the interpreter is
    # finalizing: the sleep lets the waiting thread reach for the lock meanwhile.
    def __del__(self, sleep=time.sleep):
        sleep(0.3)


sys.slow_teardown = SlowTeardown()
"""


@pytest.mark.parametrize("call, connected", [
    ("run_query", True),
    ("get", True),
    ("run_query", False),
    ("get", False),
    ("status", False),
], ids=["run_query", "get", "run_query-connecting", "get-connecting", "status-connecting"])
def test_exit_with_a_daemon_thread_inside_a_blocking_call(call: str, connected: bool) -> None:
    with KovaTestServer(handler=lambda q: NoAnswer()) as server:
        if not connected:
            server.auth_mode = AuthMode.NoChallenge
        # run_query and get wait for a query the server holds (NoAnswer); while
        # connecting, every call waits with its command in the channel.
        on_wire = connected and call in ("run_query", "get")
        proc = subprocess.Popen(
            [sys.executable, "-c", textwrap.dedent(_SCRIPT), server.host, server.org, server.user,
             server.password, call, "1" if connected else "0", "1" if on_wire else "0"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            env=dict(os.environ))
        try:
            if on_wire:
                assert proc.stdout is not None and proc.stdin is not None
                assert proc.stdout.readline() == "waiting\n"
                wanted = "select 2" if call == "run_query" else "select 1"
                server.wait_for(lambda s: any(q.message.sql == wanted for q in s.queries), timeout=30)
                proc.stdin.write("go\n")
                proc.stdin.flush()
            out, err = proc.communicate(timeout=60)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
    assert proc.returncode == 0, err
    assert out.endswith("exiting\n"), (out, err)
    for fault in ("FATAL", "Sanitizer", "runtime error", "Traceback"):
        assert fault not in err, err
