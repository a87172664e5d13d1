"""The agent's server seen by a client in another language: framing, request
dispatch, bad input, many clients, the descriptor limit, the process list
against ps, the listening address and the ways the agent ends.

Usage: server_test.py <zq-collect> <fixtures/bin> [unittest arguments]
"""

import os
import pwd
import random
import signal
import socket
import struct
import subprocess
import sys
import time
import unittest

import agent_client
from agent_client import Agent, Client, Tools, frame, request, wait_until
from protos import common_pb2, progress_pb2, protocol_pb2

MISSING_SEQUENCE = 4294967295
READ_ERROR = "Error in async_read handler: "


class AgentTestCase(unittest.TestCase):
    agent_arguments = ("server", "-p", "0")

    def setUp(self):
        self.tools = Tools()
        self.agent = Agent(self.tools, self.agent_arguments)

    def tearDown(self):
        self.agent.stop()
        self.tools.remove()

    def assert_served(self, sequence=11):
        with self.agent.client() as client:
            answer = client.version(sequence)
        self.assertEqual(answer.sequence, sequence)
        self.assertEqual(answer.get_version.protocol_version, "1.0.0")


class Dispatch(AgentTestCase):
    def test_answers(self):
        with self.agent.client() as client:
            answer = client.version(7)
            self.assertEqual((answer.sequence, answer.get_version.protocol_version), (7, "1.0.0"))

            client.send_raw(frame(b""))
            answer = client.recv()
            self.assertEqual(answer.sequence, MISSING_SEQUENCE)
            self.assertEqual(answer.protocol_error.message, "Missing sequence number")

            answer = client.ask(request(3))
            self.assertEqual(answer.sequence, 3)
            self.assertEqual(answer.protocol_error.message, "Unrecognised request type")
            self.assertEqual(self.agent.wait_for_error("Unrecognised message received"), 1)

            # Bytes that do not parse after a sequence that did, and a string
            # field that is not UTF-8 (recipe_probe.session_details.
            # output_directory = b"\xff").
            for sequence, body in ((5, b"\x08\x05\xff\xff"), (6, b"\x08\x06\x1a\x05\x0a\x03\x5a\x01\xff")):
                client.send_raw(frame(body))
                answer = client.recv()
                self.assertEqual(answer.sequence, sequence)
                self.assertEqual(answer.protocol_error.message, os.strerror(74))

            answer = client.ask(request(8, "stop_session"))
            self.assertEqual((answer.sequence, answer.stop_session.status), (8, common_pb2.RESPONSE_STATUS_OK))

            # Nothing has run: the last status is the initial one, then Idle.
            first = client.progress(9)
            second = client.progress(10)
            self.assertEqual((first.session_status, first.message),
                             (progress_pb2.PROFILING_SESSION_STATUS_NOT_STARTED, ""))
            self.assertTrue(first.HasField("message"))
            self.assertEqual((second.session_status, second.message),
                             (progress_pb2.PROFILING_SESSION_STATUS_NOT_STARTED, "Idle"))

    def test_pipelined_frames_are_answered_in_order(self):
        sequences = list(range(100, 140))
        kinds = ["get_version", "get_progress", "stop_session", "get_version"]
        with self.agent.client() as client:
            client.send_raw(b"".join(frame(request(s, kinds[s % 4]).SerializeToString()) for s in sequences))
            answers = [client.recv() for _ in sequences]
        self.assertEqual([a.sequence for a in answers], sequences)
        self.assertEqual([a.WhichOneof("response") for a in answers], [kinds[s % 4] for s in sequences])

    def test_many_clients_at_once(self):
        clients = [self.agent.client() for _ in range(200)]
        try:
            for number, client in enumerate(clients):
                client.send_raw(b"".join(
                    frame(request(number * 1000 + i, "get_version").SerializeToString()) for i in range(100)))
            for number, client in enumerate(clients):
                sequences = [client.recv().sequence for _ in range(100)]
                self.assertEqual(sequences, [number * 1000 + i for i in range(100)])
        finally:
            for client in clients:
                client.close()


def padded_version_request(size):
    """Sequence 1 and get_version, padded with an unknown field 15 to a body
    of exactly `size` bytes."""
    head = b"\x08\x01\x3a\x00\x7a"
    for varint_size in range(1, 6):
        payload = size - len(head) - varint_size
        varint = bytearray()
        value = payload
        while True:
            byte = value & 0x7F
            value >>= 7
            varint.append(byte | (0x80 if value else 0))
            if not value:
                break
        if len(varint) == varint_size:
            return head + bytes(varint) + bytes(payload)
    raise AssertionError("no padding fits")


class BadInput(AgentTestCase):
    def test_each_case_leaves_the_agent_serving(self):
        huge_closed = READ_ERROR + os.strerror(90)  # EMSGSIZE
        end_of_file = READ_ERROR + "End of file"
        exact = padded_version_request(1024 * 1024)
        self.assertEqual(len(exact), 1048576)
        noise = random.Random(30).randbytes(64 * 1024)

        cases = [
            # (name, bytes sent, what follows: "closed", "answered" (get_version
            # 1), "some answer" or "dropped", the record it leaves)
            ("length FFFFFFFF", b"\xff\xff\xff\xff", "closed", huge_closed),
            # The limit is 1 MiB.
            ("length 1 MiB + 1", struct.pack("<I", 1048577) + b"\x08\x01", "closed", huge_closed),
            ("exactly 1 MiB", frame(exact), "answered", None),
            ("closed inside the length word", b"\x10\x00", "dropped", None),
            ("closed inside the body", b"\x10\x00\x00\x00\x08", "dropped", end_of_file),
            # Its first word announces more than 1 MiB.
            ("random bytes", noise, "closed", huge_closed),
            ("a frame of random bytes", frame(noise), "some answer", None),
        ]
        for name, data, follows, record in cases:
            with self.subTest(name):
                before = {text: len(self.agent.error_lines(text)) for text in (huge_closed, end_of_file)}
                with self.agent.client() as client:
                    client.send_raw(data)
                    if follows == "closed":
                        self.assertTrue(client.closed_by_peer())
                    elif follows == "answered":
                        answer = client.recv()
                        self.assertEqual((answer.sequence, answer.get_version.protocol_version), (1, "1.0.0"))
                    elif follows == "some answer":
                        self.assertTrue(client.recv().HasField("protocol_error"))
                self.assert_served()
                time.sleep(0.1)
                for text, count in before.items():
                    expected = count + (1 if text == record else 0)
                    self.assertEqual(self.agent.wait_for_error(text, expected, timeout=2 if expected > count else 0),
                                     expected, text)

    def test_client_gone_before_its_answer(self):
        for _ in range(20):
            client = self.agent.client()
            client.send_raw(b"".join(frame(request(s, "get_process_list").SerializeToString()) for s in range(5)))
            # Reset rather than close: writes to it fail at once.
            client.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            client.close()
        self.assert_served()
        self.assertIsNone(self.agent.process.poll())


class DescriptorLimit(unittest.TestCase):
    def test_accept_resumes_after_the_limit(self):
        tools = Tools()
        agent = Agent(tools, prefix=("prlimit", "--nofile=64:64"))
        try:
            # The sanitizers' type checks need a free descriptor the first
            # time they meet a type: what the flood does is done once first.
            with agent.client() as client:
                client.ask(request(1, "get_process_list"))
                client.version(1)
            clients = []
            for _ in range(100):
                clients.append(agent.client())
            for client in clients:
                client.send(request(1, "get_version"))
            self.assertGreaterEqual(
                agent.wait_for_error("Error accepting a connection: " + os.strerror(24)), 1)
            for client in clients:
                client.close()
            with Client(agent.port) as fresh:
                self.assertEqual(fresh.version(2).get_version.protocol_version, "1.0.0")
        finally:
            agent.stop()
            tools.remove()


def listening_entries(port):
    """Local addresses of the listening sockets on `port` in /proc/net/tcp."""
    found = []
    with open("/proc/net/tcp") as table:
        for line in table.readlines()[1:]:
            fields = line.split()
            address, state = fields[1], fields[3]
            if state == "0A" and int(address.split(":")[1], 16) == port:
                found.append(address)
    return found


class ListeningAddress(unittest.TestCase):
    def test_loopback_by_default_and_a_warning_for_others(self):
        for arguments, expected, warned in (
            (("server", "-p", "0"), "0100007F", False),
            (("server", "--address", "127.0.0.1", "-p", "0"), "0100007F", False),
            (("server", "-a", "0.0.0.0", "--port", "0"), "00000000", True),
        ):
            with self.subTest(arguments):
                tools = Tools(())
                agent = Agent(tools, arguments)
                try:
                    self.assertEqual(listening_entries(agent.port), ["%s:%04X" % (expected, agent.port)])
                    self.assertTrue(agent.terminate_request())
                    status, out = agent.wait()
                    self.assertEqual(status, 0)
                    warning = ("Warning: listening on 0.0.0.0; any client that can reach this port can run "
                               "programs as this user.\n")
                    self.assertEqual(warning in out, warned, out)
                finally:
                    agent.stop()
                    tools.remove()


def process_state(pid):
    with open("/proc/%d/stat" % pid) as stat:
        return stat.read().rsplit(")", 1)[1].split()[0]


# ps prints at most this many bytes of a process's line, newline included:
# the arguments of a longer one are cut.
PS_LINE_BYTES = 128 * 1024


def ps_snapshot():
    """pid -> (state letter, user, comm, args, whether ps cut the args)."""
    out = subprocess.run(["ps", "-e", "-o", "pid=,stat=,ruser:32=,comm=,args="], stdout=subprocess.PIPE,
                         check=True).stdout
    rows = {}
    for line in out.splitlines():
        cut = len(line) + 1 >= PS_LINE_BYTES
        fields = line.decode(errors="replace").split(None, 4)
        if len(fields) < 4:
            continue
        pid, stat, user, comm = fields[:4]
        rows[int(pid)] = (stat[0], user, comm, fields[4] if len(fields) == 5 else "", cut)
    return rows


class ProcessList(AgentTestCase):
    def test_against_ps(self):
        sleeping = subprocess.Popen(["sleep", "10"])
        stopped = subprocess.Popen(["sleep", "10"])
        odd_script = "import time; time.sleep(10)"
        odd = subprocess.Popen([sys.executable.encode(), b"-c", odd_script.encode(), b"\xff"])
        os.kill(stopped.pid, signal.SIGSTOP)
        try:
            wait_until(lambda: process_state(stopped.pid) == "T")
            before = ps_snapshot()
            with self.agent.client() as client:
                answer = client.ask(request(4, "get_process_list"))
            after = ps_snapshot()
        finally:
            for child in (sleeping, stopped, odd):
                child.kill()
                child.wait()
        self.assertEqual(answer.sequence, 4)
        listing = answer.get_process_list
        self.assertEqual(listing.status, common_pb2.RESPONSE_STATUS_OK)
        self.assertFalse(listing.HasField("message"))
        listed = {info.pid: info for info in listing.process}

        self.assertEqual(listed[sleeping.pid].command_line, "sleep 10 ")
        self.assertEqual(listed[sleeping.pid].name, "sleep")
        self.assertNotIn(stopped.pid, listed)
        self.assertEqual(listed[odd.pid].command_line, "%s -c %s \ufffd " % (sys.executable, odd_script))

        compared = 0
        for pid, row in before.items():
            # ps shows bytes that are not text as "?"; that one is checked above.
            if after.get(pid) != row or row[0] not in "RS" or pid == odd.pid:
                continue
            try:
                pwd.getpwnam(row[1])
            except KeyError:
                continue
            if pid not in listed:
                continue  # in D or Z for the moment of the scan
            info = listed[pid]
            state, user, comm, args, cut = row
            # ps cuts names to 15 characters; the kernel's status file gives
            # kernel threads their whole name.
            self.assertEqual(info.name[:15], comm, pid)
            self.assertEqual(info.username, user, pid)
            kernel_thread = args.startswith("[") and args.endswith("]") and args[1:-1].startswith(comm)
            # ps shows control characters inside arguments (a newline in a
            # script passed with -c) as spaces; the agent keeps them.
            if args.isprintable() and info.command_line.isprintable():
                if cut:
                    # What ps shows of a command line it cut is where the agent's whole one starts.
                    self.assertTrue(info.command_line.startswith(args), pid)
                else:
                    self.assertEqual(info.command_line, "" if kernel_thread else args + " ", pid)
            compared += 1
        self.assertGreater(compared, 10)

    def test_command_lines_longer_than_ps_shows_and_than_a_request_frame_are_listed_whole(self):
        # Eleven arguments of 100 KB: past what ps prints of a line, and past
        # the largest request frame the agent reads, in one process's answer.
        script = "import time; time.sleep(10)"
        arguments = ["%02d" % i + "x" * 100000 for i in range(11)]
        long_one = subprocess.Popen([sys.executable, "-c", script] + arguments)
        try:
            wait_until(lambda: len(agent_client.read_file("/proc/%d/cmdline" % long_one.pid)) > 1 << 20)
            snapshot = ps_snapshot()
            with self.agent.client() as client:
                answer = client.ask(request(5, "get_process_list"))
        finally:
            long_one.kill()
            long_one.wait()
        listed = {info.pid: info for info in answer.get_process_list.process}
        expected = " ".join([sys.executable, "-c", script] + arguments) + " "
        self.assertGreater(len(expected), 1 << 20)
        self.assertEqual(listed[long_one.pid].command_line, expected)
        # ps cuts the same line: the case the comparison with ps above allows for.
        self.assertTrue(snapshot[long_one.pid][4])
        self.assertTrue(expected.startswith(snapshot[long_one.pid][3]))


class Ending(unittest.TestCase):
    def setUp(self):
        self.tools = Tools(())
        # A recorder that runs until it is killed, with a child of its own.
        self.tools.write_script("zq-record", 'echo $$ > "$(dirname "$0")/zq-record.pid"\nsleep 30 &\nwait\n')

    def tearDown(self):
        self.tools.remove()

    def start_session(self, agent):
        packet = request(1, "start_session")
        session = packet.start_session.session_details
        session.system_Wide.SetInParent()
        session.tool_configs.add(tool_name="perf")
        session.output_directory = "out"
        with agent.client() as client:
            self.assertEqual(client.ask(packet).start_session.status, common_pb2.RESPONSE_STATUS_OK)
            wait_until(lambda: client.progress().message == "Capturing...")
        pid_file = self.tools.path("bin", "zq-record.pid")
        group = wait_until(lambda: agent_client.read_int(pid_file))
        self.assertTrue(wait_until(lambda: len(agent_client.process_group_members(group)) == 2))
        return group

    def test_terminate_request_and_signals_end_the_session(self):
        for how in ("terminate", signal.SIGTERM, signal.SIGINT):
            with self.subTest(how):
                agent = Agent(self.tools)
                try:
                    group = self.start_session(agent)
                    if how == "terminate":
                        self.assertTrue(agent.terminate_request())
                    else:
                        agent.signal(how)
                    status, _ = agent.wait()
                    self.assertEqual(status, 0)
                    self.assertEqual(agent_client.process_group_members(group), [])
                finally:
                    agent.stop()
                    os.remove(self.tools.path("bin", "zq-record.pid"))


if __name__ == "__main__":
    agent_client.take_arguments()
    unittest.main()
