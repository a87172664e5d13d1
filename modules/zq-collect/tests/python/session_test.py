"""The agent's jobs through its protocol: platform probe, readiness checks and
profiling sessions, with the stand-in tools, with gated stand-ins that the
test lets go step by step, and with real recordings by perf.

Usage: session_test.py <zq-collect> <fixtures/bin> [unittest arguments]
"""

import os
import signal
import subprocess
import tempfile
import threading
import time
import unittest

import agent_client
from agent_client import Agent, Tools, request, wait_until
from protos import common_pb2, platform_probe_pb2, progress_pb2, recipe_probe_pb2

ERROR = progress_pb2.PROFILING_SESSION_STATUS_ENDED_ERROR
OK = progress_pb2.PROFILING_SESSION_STATUS_ENDED_OK
IN_PROGRESS = progress_pb2.PROFILING_SESSION_STATUS_IN_PROGRESS
NOT_STARTED = progress_pb2.PROFILING_SESSION_STATUS_NOT_STARTED

# A stand-in that keeps its arguments and pid, then waits for <name>.go and
# exits with the code it holds.
GATED = """here=$(cd "$(dirname "$0")" && pwd)
name=$(basename "$0")
printf '%s\\0' "$@" > "$here/$name.argv"
echo $$ > "$here/$name.pid"
while [ ! -f "$here/$name.go" ]; do sleep 0.02; done
exit "$(cat "$here/$name.go")"
"""


def session_packet(kind, sequence=1, tools=("perf",), output="out", workload=("system_Wide",)):
    """A readiness (recipe_probe) or start_session request."""
    packet = request(sequence, kind)
    session = getattr(packet, kind).session_details
    if workload[0] == "attach":
        session.attach.process_id = workload[1]
    elif workload[0] == "launch":
        session.launch.command = workload[1]
        session.launch.arguments.extend(workload[2:])
    else:
        session.system_Wide.SetInParent()
    for tool in tools:
        if tool is None:
            session.tool_configs.add(arguments=["unnamed"])
        else:
            session.tool_configs.add(tool_name=tool)
    if output is not None:
        session.output_directory = output
    return packet


def perf_records(*options):
    """Whether `perf record -e cpu-clock <options> -- true` works here."""
    with tempfile.TemporaryDirectory() as scratch:
        return subprocess.run(["perf", "record", "-N", "-e", "cpu-clock", *options, "-o", scratch + "/p", "--", "true"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


# The longest request body the agent reads.
MAX_FRAME_BODY = 1024 * 1024


def peak_resident_kib(pid):
    """VmHWM of /proc/<pid>/status: the most resident memory so far."""
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM")


def kill_group(group):
    try:
        os.killpg(group, signal.SIGKILL)
    except ProcessLookupError:
        pass


def online_cpu_count():
    with open("/sys/devices/system/cpu/online") as ranges:
        count = 0
        for part in ranges.read().strip().split(","):
            first, _, last = part.partition("-")
            count += int(last or first) - int(first) + 1
        return count


class JobTestCase(unittest.TestCase):
    stand_ins = ("zq-record", "zq-analyze")

    def setUp(self):
        self.tools = Tools(self.stand_ins)
        self.agent = None

    def tearDown(self):
        if self.agent is not None:
            self.agent.stop()
        group = agent_client.read_int(self.tools.path("bin", "zq-record.pid"))
        if group:
            kill_group(group)
        self.tools.remove()

    def start_agent(self):
        self.agent = Agent(self.tools)
        self.client = self.agent.client()
        self.addCleanup(self.client.close)

    def ask(self, packet):
        return self.client.ask(packet)

    def progress(self):
        answer = self.client.progress()
        return answer.session_status, answer.message

    def wait_for_progress(self, expected, timeout=30):
        seen = []

        def reached():
            seen.append(self.progress())
            return seen[-1] == expected

        self.assertTrue(wait_until(reached, timeout), (expected, seen[-5:]))

    def gate(self, name):
        self.tools.write_script(name, GATED)

    def go(self, name, code):
        self.tools.control(name + ".go", str(code))


class ProbeAndReadiness(JobTestCase):
    def test_platform_probe_then_idle(self):
        self.start_agent()
        answer = self.ask(request(3, "platform_probe"))
        self.assertEqual(answer.sequence, 3)
        probe = answer.platform_probe
        self.assertEqual(probe.status, platform_probe_pb2.PLATFORM_PROBE_STATUS_SUCCESS, probe)
        self.assertEqual(probe.os_info.family, platform_probe_pb2.OS_FAMILY_LINUX)
        self.assertEqual(probe.os_info.version_string, os.uname().release)
        self.assertEqual(len(probe.cpus), online_cpu_count())
        self.assertEqual([tool.name for tool in probe.tools], ["perf"])
        self.assertEqual(self.progress(), (NOT_STARTED, "Idle"))
        self.assertEqual(self.progress(), (NOT_STARTED, "Idle"))

    def test_readiness(self):
        self.start_agent()
        self.tools.control("zq-record.reply", '{"advice":[{"severity":"warning","message":"m"}]}')
        cases = [
            # (tools, status, advice (severity, message))
            (("foo",), recipe_probe_pb2.READY_STATUS_ERROR,
             [(recipe_probe_pb2.ADVICE_SEVERITY_ERROR, "Unrecognised tool: foo")]),
            (("perf",), recipe_probe_pb2.READY_STATUS_WARNING, [(recipe_probe_pb2.ADVICE_SEVERITY_WARNING, "m")]),
            (("foo", "perf"), recipe_probe_pb2.READY_STATUS_ERROR,
             [(recipe_probe_pb2.ADVICE_SEVERITY_ERROR, "Unrecognised tool: foo"),
              (recipe_probe_pb2.ADVICE_SEVERITY_WARNING, "m")]),
            # As many configurations as a request may hold.
            (("perf",) + tuple("t%d" % i for i in range(15)), recipe_probe_pb2.READY_STATUS_ERROR,
             [(recipe_probe_pb2.ADVICE_SEVERITY_WARNING, "m")] +
             [(recipe_probe_pb2.ADVICE_SEVERITY_ERROR, "Unrecognised tool: t%d" % i) for i in range(15)]),
        ]
        for sequence, (tools, status, advice) in enumerate(cases, 20):
            with self.subTest(tools):
                answer = self.ask(session_packet("recipe_probe", sequence, tools))
                self.assertEqual(answer.sequence, sequence)
                reply = answer.recipe_probe
                self.assertEqual(reply.status, status, answer)
                self.assertEqual([(a.severity, a.message) for a in reply.advice_messages], advice)
                self.assertFalse(any(a.HasField("tool_name") for a in reply.advice_messages))
                self.assertEqual(self.progress(), (NOT_STARTED, "Idle"))

    def test_requests_refused_before_any_job(self):
        self.start_agent()
        many = tuple("tool-%d" % i for i in range(17))
        for kind in ("recipe_probe", "start_session"):
            empty = request(5, kind)
            getattr(empty, kind).SetInParent()
            cases = [
                (empty, "No session details provided"),
                (session_packet(kind, 6, tools=()), "No tools specified"),
                # Configurations that all lack a tool name, however
                # many.
                (session_packet(kind, 7, tools=(None, None)), "No tools specified"),
                (session_packet(kind, 8, tools=(None,) * 17), "No tools specified"),
                # More than 16 configurations, counted as they came,
                # named or not; then a name given twice.
                (session_packet(kind, 9, tools=many), "Too many tools"),
                (session_packet(kind, 10, tools=("perf",) * 17), "Too many tools"),
                (session_packet(kind, 11, tools=many[:16] + (None,)), "Too many tools"),
                (session_packet(kind, 12, tools=("perf", "perf")), "Duplicate tool: perf"),
                (session_packet(kind, 13, tools=("foo", None, "perf", "foo")), "Duplicate tool: foo"),
                (session_packet(kind, 14, tools=("perf",) * 16), "Duplicate tool: perf"),
            ]
            for packet, message in cases:
                with self.subTest((kind, packet.sequence, message)):
                    answer = self.ask(packet)
                    self.assertEqual(answer.sequence, packet.sequence)
                    self.assertEqual(answer.protocol_error.message, message)
                    self.assertEqual(self.client.version(packet.sequence).get_version.protocol_version, "1.0.0")
        # Nothing was launched, checked or written, and the engine is idle
        # and takes the next job.
        self.assertFalse(os.path.exists(self.tools.path("bin", "zq-record.argv")))
        self.assertFalse(os.path.exists(self.tools.path("out")))
        self.assertEqual(self.progress(), (NOT_STARTED, ""))
        probe = self.ask(request(20, "platform_probe")).platform_probe
        self.assertEqual(probe.status, platform_probe_pb2.PLATFORM_PROBE_STATUS_SUCCESS)

    def test_the_largest_frame_of_tools_costs_little(self):
        self.start_agent()
        self.assertEqual(self.client.version(1).get_version.protocol_version, "1.0.0")
        for sequence, kind in enumerate(("recipe_probe", "start_session"), 2):
            # Unknown names of one letter: as many configurations as the
            # largest frame holds.
            packet = session_packet(kind, sequence, tools=())
            configs = getattr(packet, kind).session_details.tool_configs
            room = MAX_FRAME_BODY - packet.ByteSize() - 8
            for _ in range(room // 5):
                configs.add(tool_name="x")
            body = packet.SerializeToString()
            self.assertLessEqual(len(body), MAX_FRAME_BODY)
            self.assertGreater(len(body), MAX_FRAME_BODY - 16)
            with self.subTest(kind):
                peak_before = peak_resident_kib(self.agent.process.pid)
                answer = self.ask(packet)
                self.assertEqual((answer.sequence, answer.protocol_error.message), (sequence, "Too many tools"))
                self.assertEqual(self.client.version(sequence).get_version.protocol_version, "1.0.0")
                grown = peak_resident_kib(self.agent.process.pid) - peak_before
                self.assertLess(grown, 64 * 1024, "the agent's peak grew by %d KiB" % grown)
        self.assertEqual(self.progress(), (NOT_STARTED, ""))


class Sessions(JobTestCase):
    def test_steps_and_the_analyser_command_line(self):
        self.gate("zq-record")
        self.gate("zq-analyze")
        self.start_agent()
        answer = self.ask(session_packet("start_session", 9, workload=("attach", 42)))
        self.assertEqual(answer.sequence, 9)
        self.assertEqual(answer.start_session.status, common_pb2.RESPONSE_STATUS_OK)
        self.assertFalse(answer.start_session.HasField("message"))
        self.wait_for_progress((IN_PROGRESS, "Capturing..."))

        # Busy: every job request is refused and the session goes on.
        busy = os.strerror(115)
        probe = self.ask(request(10, "platform_probe")).platform_probe
        self.assertEqual(probe.status, platform_probe_pb2.PLATFORM_PROBE_STATUS_FAILED)
        self.assertEqual(list(probe.error_messages), ["Probe responded with error: " + busy])
        self.assertEqual(self.ask(session_packet("recipe_probe", 11)).protocol_error.message, busy)
        started = self.ask(session_packet("start_session", 12)).start_session
        self.assertEqual((started.status, started.message), (common_pb2.RESPONSE_STATUS_ERROR, busy))
        self.assertEqual(self.progress(), (IN_PROGRESS, "Capturing..."))

        output = self.tools.path("out")
        wait_until(lambda: agent_client.read_int(self.tools.path("bin", "zq-record.pid")))
        self.assertEqual(self.tools.arguments_of("zq-record"),
                         ["-o", output + "/capture.ozq", "-S", "yes"])
        self.go("zq-record", 0)
        self.wait_for_progress((IN_PROGRESS, "Analyzing..."))
        self.go("zq-analyze", 0)
        self.wait_for_progress((OK, "Done"))
        self.assertEqual(self.progress(), (NOT_STARTED, "Idle"))
        self.assertEqual(self.tools.arguments_of("zq-analyze"), [
            "-o", output + "/output", "--collect-images", "--all-images", "--ukat-export", "--group-by", "none",
            "--include-empty-columns", "--annotate-source", "--disassemble", output + "/capture.ozq", "--pid", "42"])
        self.assertTrue(os.path.isdir(self.tools.path("out", "output")))
        self.assertTrue(os.path.isfile(self.tools.path("out", "analyze", "analysis.log")))

    def test_endings(self):
        self.start_agent()
        cases = [
            # (name, set-up, start request, final status)
            ("recorder exits 3", lambda: self.tools.control("zq-record.exit", "3"), {},
             (ERROR, "The capture process ended with code: 3")),
            ("unknown tool", None, {"tools": ("perf", "foo")}, (ERROR, os.strerror(22))),
            ("analyser exits 5", lambda: (self.tools.control("zq-record.exit", "0"),
                                          self.tools.control("zq-analyze.exit", "5")), {},
             (ERROR, "Analysis process ended with code: 5")),
            ("no analyser", lambda: (self.tools.control("zq-record.exit", "0"),
                                     os.remove(self.tools.path("bin", "zq-analyze"))), {},
             (ERROR, os.strerror(2))),
        ]
        for sequence, (name, set_up, fields, final) in enumerate(cases, 30):
            with self.subTest(name):
                for control in ("zq-record.exit", "zq-analyze.exit"):
                    if os.path.exists(self.tools.path("bin", control)):
                        os.remove(self.tools.path("bin", control))
                if set_up:
                    set_up()
                output = "out%d" % sequence
                answer = self.ask(session_packet("start_session", sequence, output=output, **fields))
                self.assertEqual(answer.start_session.status, common_pb2.RESPONSE_STATUS_OK)
                self.wait_for_progress(final)
                self.assertEqual(self.progress(), (NOT_STARTED, "Idle"))
                if name in ("recorder exits 3", "unknown tool"):
                    self.assertFalse(os.path.exists(self.tools.path(output, "analyze")))

    def test_directories_that_cannot_be_made_end_only_the_session(self):
        self.start_agent()
        self.tools.control("zq-record.exit", "0")
        self.tools.control("zq-analyze.exit", "0")
        blocker = self.tools.path("plain-file")
        with open(blocker, "w"):
            pass
        os.makedirs(self.tools.path("out", "capture.ozq"))
        with open(self.tools.path("out", "analyze"), "w"):
            pass
        for sequence, output in ((40, "plain-file/out"), (41, "out")):
            with self.subTest(output):
                answer = self.ask(session_packet("start_session", sequence, output=output))
                self.assertEqual(answer.start_session.status, common_pb2.RESPONSE_STATUS_OK)
                status = wait_until(lambda: (lambda seen: seen[0] == ERROR and seen)(self.progress()), 30)
                self.assertTrue(status)
                self.assertIn("filesystem error", status[1])
                self.assertIn(self.tools.path(output), status[1])
                self.assertEqual(self.client.version(sequence).get_version.protocol_version, "1.0.0")

    def test_stops(self):
        # A recorder that ends with 0 when asked to stop, and one whose
        # workload runs on.
        self.tools.control("zq-analyze.exit", "0")
        self.start_agent()
        polite = 'here=$(cd "$(dirname "$0")" && pwd)\necho $$ > "$here/zq-record.pid"\n' \
                 'trap "exit 0" TERM\nwhile :; do sleep 0.05; done\n'
        stubborn = 'here=$(cd "$(dirname "$0")" && pwd)\necho $$ > "$here/zq-record.pid"\nsleep 30 &\nwait\n'
        for sequence, (script, force, final, within) in enumerate((
                (polite, False, (OK, "Done"), 30),
                (stubborn, True, (ERROR, os.strerror(10)), 1.5)), 50):
            with self.subTest(force=force):
                self.tools.write_script("zq-record", script)
                pid_file = self.tools.path("bin", "zq-record.pid")
                if os.path.exists(pid_file):
                    os.remove(pid_file)
                self.ask(session_packet("start_session", sequence, output="out%d" % sequence))
                group = wait_until(lambda: agent_client.read_int(pid_file))
                self.wait_for_progress((IN_PROGRESS, "Capturing..."))
                if not force:
                    time.sleep(0.1)  # the trap is set
                packet = request(sequence, "stop_session")
                packet.stop_session.force_stop = force
                began = time.monotonic()
                self.assertEqual(self.ask(packet).stop_session.status, common_pb2.RESPONSE_STATUS_OK)
                self.wait_for_progress(final)
                self.assertLess(time.monotonic() - began, within)
                self.assertTrue(wait_until(lambda: agent_client.process_group_members(group) == [], 5))


class Responsiveness(JobTestCase):
    """Timed: run on its own (RUN_SERIAL), so that other suites do not load
    the machine while it measures."""

    def test_a_session_start_and_stop_leave_other_clients_served(self):
        # A recorder that runs until it is killed, with a child of its own:
        # the forced stop kills and reaps it on the event loop.
        self.tools.write_script("zq-record", 'echo $$ > "$(dirname "$0")/zq-record.pid"\nsleep 30 &\nwait\n')
        self.start_agent()
        answers = []
        stopping = threading.Event()

        def ask_versions():
            # Ten while the session starts, ten while it is stopped.
            with self.agent.client() as other:
                for sequence in range(100, 120):
                    if sequence == 110:
                        stopping.wait(20)
                    began = time.monotonic()
                    answer = other.version(sequence)
                    answers.append((answer.sequence, answer.get_version.protocol_version, time.monotonic() - began))
                    time.sleep(0.01)

        asker = threading.Thread(target=ask_versions)
        asker.start()
        try:
            started = self.ask(session_packet("start_session", 70, output="out70")).start_session
            self.assertEqual(started.status, common_pb2.RESPONSE_STATUS_OK)
            group = wait_until(lambda: agent_client.read_int(self.tools.path("bin", "zq-record.pid")))
            self.assertTrue(group)
            stop = request(71, "stop_session")
            stop.stop_session.force_stop = True
            stopping.set()
            self.assertEqual(self.ask(stop).stop_session.status, common_pb2.RESPONSE_STATUS_OK)
            self.wait_for_progress((ERROR, os.strerror(10)))
        finally:
            stopping.set()
            asker.join()
        self.assertEqual([(number, version) for number, version, _ in answers],
                         [(number, "1.0.0") for number in range(100, 120)])
        slowest = max(seconds for _, _, seconds in answers)
        self.assertLess(slowest, 0.25, "a get_version answer took %.3f s" % slowest)


@unittest.skipUnless(perf_records(), "perf record -e cpu-clock -- true fails here")
class RealRecordings(JobTestCase):
    BUSY_LOOP = """
#include <stdlib.h>
static volatile unsigned long sink;
__attribute__((noinline)) static void spin(unsigned long count)
{
    for (unsigned long i = 0; i < count; ++i) {
        sink += i;
    }
}
int main(int argc, char** argv)
{
    spin(strtoul(argv[1], 0, 10));
    return 0;
}
"""

    def build_busy_loop(self):
        source = self.tools.path("busy.c")
        with open(source, "w") as out:
            out.write(self.BUSY_LOOP)
        binary = self.tools.path("busy")
        subprocess.run(["cc", "-O1", "-g", "-o", binary, source], check=True)
        return binary

    def perf_script(self, output, *fields):
        return subprocess.run(["perf", "script", *fields, "-i", self.tools.path(output, "capture.ozq", "perf.data")],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True).stdout.decode()

    def test_launch_workload(self):
        busy = self.build_busy_loop()
        self.start_agent()
        self.ask(session_packet("start_session", 60, output="launched", workload=("launch", busy, "400000000")))
        self.wait_for_progress((OK, "Done"), timeout=60)
        samples = self.perf_script("launched", "-G", "-F", "comm,ip,sym")
        self.assertTrue(any(line.split()[:1] == ["busy"] and line.endswith(" spin") for line in samples.splitlines()),
                        samples[:1000])
        log = agent_client.read_file(self.tools.path("launched", "perf", "capture_log.txt"))
        self.assertIn("[ perf record: Captured and wrote ", log)

    @unittest.skipUnless(os.geteuid() == 0 and perf_records("-a"), "system-wide recording needs root")
    def test_system_wide(self):
        self.start_agent()
        self.ask(session_packet("start_session", 61, output="everything"))
        self.wait_for_progress((OK, "Done"), timeout=60)
        samples = self.perf_script("everything")
        self.assertTrue("cpu-clock" in samples, samples[:1000])

    def test_stop_ends_perf_by_its_signal(self):
        self.start_agent()
        self.ask(session_packet("start_session", 62, output="stopped", workload=("launch", "sleep", "30")))
        pid_file = self.tools.path("bin", "zq-record.pid")
        group = wait_until(lambda: agent_client.read_int(pid_file))
        self.wait_for_progress((IN_PROGRESS, "Capturing..."))
        time.sleep(0.3)  # perf is running the workload
        self.ask(request(63, "stop_session"))
        self.wait_for_progress((ERROR, "The capture process ended with code: 15"))
        kill_group(group)

    def test_forced_stop_leaves_no_workload(self):
        self.start_agent()
        self.ask(session_packet("start_session", 64, output="forced", workload=("launch", "sleep", "30")))
        pid_file = self.tools.path("bin", "zq-record.pid")
        group = wait_until(lambda: agent_client.read_int(pid_file))
        self.assertTrue(wait_until(lambda: len(agent_client.process_group_members(group)) == 2))
        packet = request(65, "stop_session")
        packet.stop_session.force_stop = True
        began = time.monotonic()
        self.ask(packet)
        self.wait_for_progress((ERROR, os.strerror(10)))
        self.assertLess(time.monotonic() - began, 1.5)
        self.assertEqual(agent_client.process_group_members(group), [])


if __name__ == "__main__":
    agent_client.take_arguments()
    unittest.main()
