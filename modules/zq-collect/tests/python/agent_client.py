"""A client of the agent's protocol built from the generated Python modules,
and the agent itself run as a child process, for the black-box tests.

The agent's binary and the stand-in tools' folder come from the command line
of each test program: <test.py> <zq-collect> <fixtures/bin> [unittest args].
"""

import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

from protos import protocol_pb2

AGENT = None
STAND_INS = None


def take_arguments():
    """Removes the agent's and the stand-ins' paths from sys.argv."""
    global AGENT, STAND_INS
    AGENT = os.path.abspath(sys.argv.pop(1))
    STAND_INS = os.path.abspath(sys.argv.pop(1))


def frame(body):
    return struct.pack("<I", len(body)) + body


def request(sequence=None, kind=None):
    """A RequestPacket holding an empty `kind` message (get_version, ...)."""
    packet = protocol_pb2.RequestPacket()
    if sequence is not None:
        packet.sequence = sequence
    if kind is not None:
        getattr(packet, kind).SetInParent()
    return packet


class Client:
    def __init__(self, port, timeout=20):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *unused):
        self.close()

    def send(self, packet):
        self.sock.sendall(frame(packet.SerializeToString()))

    def send_raw(self, data):
        self.sock.sendall(data)

    def recv_exact(self, count):
        data = bytearray()
        while len(data) < count:
            chunk = self.sock.recv(min(count - len(data), 1 << 20))
            if not chunk:
                raise ConnectionError("closed after %d of %d bytes" % (len(data), count))
            data += chunk
        return bytes(data)

    def recv(self):
        (length,) = struct.unpack("<I", self.recv_exact(4))
        return protocol_pb2.ResponsePacket.FromString(self.recv_exact(length))

    def ask(self, packet):
        self.send(packet)
        return self.recv()

    def closed_by_peer(self):
        """True when the agent has closed the connection (no bytes left)."""
        try:
            return self.sock.recv(1) == b""
        except ConnectionResetError:
            return True

    def version(self, sequence=1):
        return self.ask(request(sequence, "get_version"))

    def progress(self, sequence=1):
        return self.ask(request(sequence, "get_progress")).get_progress


class Tools:
    """A working directory for the agent with bin/ holding stand-ins."""

    def __init__(self, names=("zq-record", "zq-analyze")):
        self.root = tempfile.mkdtemp(prefix="zq-collect-test-")
        self.bin = os.path.join(self.root, "bin")
        os.mkdir(self.bin)
        for name in names:
            shutil.copy(os.path.join(STAND_INS, name), self.bin)

    def write_script(self, name, text):
        path = os.path.join(self.bin, name)
        with open(path, "w") as out:
            out.write("#!/bin/sh\n" + text)
        os.chmod(path, 0o755)
        return path

    def control(self, name, content):
        with open(os.path.join(self.bin, name), "w") as out:
            out.write(content)

    def arguments_of(self, stand_in):
        with open(os.path.join(self.bin, stand_in + ".argv"), "rb") as data:
            return [part.decode() for part in data.read().split(b"\0")[:-1]]

    def path(self, *names):
        return os.path.join(self.root, *names)

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


class Agent:
    """zq-collect run in `tools.root`; server mode unless `arguments` say
    otherwise. Standard error goes to a file that the tests read."""

    def __init__(self, tools, arguments=("server", "-p", "0"), wait_for_port=True, prefix=()):
        self.tools = tools
        self.stderr_path = tools.path("agent.stderr")
        self.stderr = open(self.stderr_path, "wb")
        self.process = subprocess.Popen(
            list(prefix) + [AGENT] + list(arguments), cwd=tools.root, stdout=subprocess.PIPE,
            stderr=self.stderr, stdin=subprocess.DEVNULL)
        self.port = None
        self.stdout_lines = []
        if wait_for_port:
            while True:
                line = self.process.stdout.readline().decode()
                if not line:
                    raise RuntimeError("the agent ended: " + "".join(self.stdout_lines) + self.errors())
                self.stdout_lines.append(line)
                found = re.match(r"Server listening on port (\d+)$", line.strip())
                if found:
                    self.port = int(found.group(1))
                    break

    def client(self):
        return Client(self.port)

    def errors(self):
        with open(self.stderr_path, "rb") as text:
            return text.read().decode(errors="replace")

    def error_lines(self, text):
        return [line for line in self.errors().splitlines() if line == text]

    def wait_for_error(self, text, count=1, timeout=10):
        deadline = time.monotonic() + timeout
        while len(self.error_lines(text)) < count and time.monotonic() < deadline:
            time.sleep(0.02)
        return len(self.error_lines(text))

    def terminate_request(self):
        with self.client() as client:
            client.send(request(1, "terminate_server"))
            return client.closed_by_peer()

    def signal(self, number):
        self.process.send_signal(number)

    def wait(self, timeout=20):
        """The exit status and the rest of standard output."""
        out, _ = self.process.communicate(timeout=timeout)
        self.stderr.close()
        return self.process.returncode, "".join(self.stdout_lines) + out.decode(errors="replace")

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()
        if not self.stderr.closed:
            self.stderr.close()


def wait_until(predicate, timeout=20, pause=0.02):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(pause)
    return predicate()


def read_file(path):
    """A text file's content; empty while it cannot be read."""
    try:
        with open(path) as text:
            return text.read()
    except OSError:
        return ""


def read_int(path):
    """The number a file holds, or None while it holds none."""
    try:
        with open(path) as text:
            return int(text.read().strip())
    except (OSError, ValueError):
        return None


def process_group_members(group):
    """Processes of `group` that have not ended (zombies left aside: PID 1
    here does not reap orphans)."""
    members = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as stat:
                text = stat.read()
        except OSError:
            continue
        fields = text[text.rfind(")") + 2:].split()
        if int(fields[2]) == group and fields[0] != "Z":
            members.append(int(name))
    return members
