"""The agent's command line, black box: what it prints and how it exits, and
the readiness check that command-line mode runs with the stand-in recorder.

Usage: cli_test.py <zq-collect> <fixtures/bin> [unittest arguments]
"""

import os
import re
import socket
import subprocess
import unittest

import agent_client
from agent_client import Agent, Tools

BANNER = "Vantor Profiling Agent\n" + "=" * 28 + "\n"


def option_line(option, description):
    return " " * 8 + option.ljust(38) + description + "\n"


HELP = ("\n" + "=" * 55 + "\nHalvex Collect Help Menu\n" + "=" * 55 + "\n"
        "Halvex Collect has two modes of operation. CLI mode (The default),\n"
        "and server mode, which will start a server and wait for messages from a client.\n"
        "To enable server mode please provide the server command.\n"
        "\n* Arguments available to all modes:\n"
        + option_line("-v|--verbose", "Output extra debug information to console.")
        + "\n* Arguments available to server mode:\n"
        + option_line("-p|--port", "Provide the port to run the halvex collect server on.")
        + option_line("-a|--address", "IPv4 address to listen on (default 127.0.0.1).")
        + "\n* Arguments available to CLI mode:\n"
        + option_line("-A|--app", "App/Command to run with arguments, provide this argument last.")
        + option_line("-b|--binaries", "Path to the zq-cli-tools binaries directory.")
        + option_line("-d|--project-directory", "Directory to use/create for tool working-directory.")
        + option_line("-f|--format", "Run zq-format after analyze.")
        + option_line("-h|--help", "This help page.")
        + option_line("-w|--workflow", "The workflow to profile, (topdown,spe).")
        + "\n")

PORT_MESSAGE = "Please enter a valid server port number.\n"


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class CommandLine(unittest.TestCase):
    def setUp(self):
        self.tools = Tools()

    def tearDown(self):
        self.tools.remove()

    def run_agent(self, *arguments):
        done = subprocess.run([agent_client.AGENT, *arguments], cwd=self.tools.root, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=60)
        return done.returncode, done.stdout.decode(), done.stderr.decode()

    def serve(self, *arguments):
        """Runs the server until it listens, then asks it to terminate; the
        port it announced and everything it printed."""
        agent = Agent(self.tools, arguments)
        try:
            port = agent.port
            self.assertTrue(agent.terminate_request())
            status, out = agent.wait()
        finally:
            agent.stop()
        self.assertEqual(status, 0, out)
        return port, out

    def test_exits_without_running(self):
        cases = [
            ((), "No workload specified\n", 255),
            (("-h",), HELP, 255),
            (("-d",), "Directory argument is missing. Please provide a directory with -d.\n", 255),
            (("-b", "-d", "out"), "zq-cli-tools directory argument is missing. Please point to the directory "
                                  "containing these files with -b\n", 255),
            (("-d", "out", "-w"), "Workflow argument is missing. Please provide a workflow.\n", 255),
            (("-d", "out"), "No workload specified\n", 255),
            (("-d", "out", "-A"), "No workload specified\n", 255),
            (("server", "-p"), PORT_MESSAGE, 1),
            (("server", "-a", "host", "-p", "0"), "Please enter a valid server address.\n", 1),
            (("server", "-p", "0", "--address"), "Please enter a valid server address.\n", 1),
        ] + [(("server", "-p", value), PORT_MESSAGE, 1) for value in ("abc", "8081x", "65536", "4294967296", "-1",
                                                                     "", "+80")]
        for arguments, out, status in cases:
            with self.subTest(arguments):
                self.assertEqual(self.run_agent(*arguments)[:2], (status, BANNER + out))

    def test_server_ports(self):
        for arguments, expected in (
            (("server", "-p", "65535"), 65535),
            (("server", "--port", "{0}"), "{0}"),  # the help's spelling
            (("server", "-p", "1", "-p", "{0}"), "{0}"),
            (("server", "-h", "-p", "{0}"), "{0}"),
        ):
            with self.subTest(arguments):
                port = free_port()
                given = [word.format(port) for word in arguments]
                bound, out = self.serve(*given)
                self.assertEqual(bound, port if expected == "{0}" else expected)
                self.assertEqual(HELP in out, "-h" in given)

    def test_port_in_use(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            status, out, _ = self.run_agent("server", "-p", str(taken.getsockname()[1]))
        self.assertEqual(status, 255)
        self.assertRegex(out, r"^" + re.escape(BANNER) + r"Could not create server: bind: .+\n$")

    def check(self, *arguments):
        return self.run_agent(*arguments)

    def test_readiness_check(self):
        problem_head = "The following problems where detected when preparing the profiling session:\n\n"
        warning = '{"advice":[{"severity":"warning","message":"take care"}]}'
        error = '{"advice":[{"severity":"error","message":"cannot"},{"severity":"warning","message":"also"}]}'
        cases = [
            # (reply, arguments, output after the banner, status)
            (warning, ("-d", "out", "-A", "./app"),
             problem_head + "The [perf] tool reported status: Warning\ntake care\n\n"
             'Profiling session ended. Output is located under "out"\n', 0),
            (error, ("--project-directory", "out", "-A", "./app"),
             problem_head + "The [perf] tool reported status: Error\ncannot\n\nalso\n\n"
             "Profiling session stopped because errors were detected.\n", 1),
            ('{"advice":[]}', ("-d", 'a "b" & c', "-A", "./app"),
             'Profiling session ended. Output is located under "a &"b&" && c"\n', 0),
        ]
        for reply, arguments, out, status in cases:
            with self.subTest(arguments):
                self.tools.control("zq-record.reply", reply)
                self.assertEqual(self.check(*arguments)[:2], (status, BANNER + out))

    def test_readiness_command_lines(self):
        self.tools.control("zq-record.reply", "{}")
        cwd = self.tools.root
        cases = [
            (("-d", "out", "-w", "topdown", "-A", "./app", "x", "y"),
             ["--probe-report", "-o", "out/capture.ozq", "-W", "topdown", "-A", "./app", "x", "y"]),
            (("-d", "out", "-A", "./app", "-v"), ["--probe-report", "-o", "out/capture.ozq", "-A", "./app", "-v"]),
            (("-d", "out", "--foo", "-w", "topdown", "--bar", "-A", "./app"),
             ["--probe-report", "-o", "out/capture.ozq", "topdown", "--bar", "-A", "./app"]),
            # In command-line mode the port options are the tool's.
            (("-d", "o", "-p", "9000", "-A", "./app"), ["--probe-report", "-o", "o/capture.ozq", "-p", "9000", "-A",
                                                         "./app"]),
        ]
        for arguments, expected in cases:
            with self.subTest(arguments):
                status, out, _ = self.check(*arguments)
                self.assertEqual(status, 0, out)
                self.assertEqual(self.tools.arguments_of("zq-record"), expected)

        # Without -d the defaults apply before the check, and the line names
        # the directory used.
        status, out, _ = self.check("-A", "./app")
        self.assertEqual(status, 0)
        found = re.search(r'Output is located under "(.*)"\n$', out)
        self.assertRegex(found.group(1), "^" + re.escape(cwd) + "/capture-[0-9a-f]{8}$")
        self.assertEqual(self.tools.arguments_of("zq-record")[:3],
                         ["--probe-report", "-o", found.group(1) + "/capture.ozq"])

    def test_a_recorder_that_cannot_run_is_an_error_finding(self):
        os.chmod(os.path.join(self.tools.bin, "zq-record"), 0o644)
        status, out, _ = self.check("-d", "out", "-A", "./app")
        self.assertEqual(status, 1, out)
        self.assertIn("The [perf] tool reported status: Error\n", out)
        self.assertIn(os.strerror(13), out)
        self.assertTrue(out.endswith("Profiling session stopped because errors were detected.\n"))


if __name__ == "__main__":
    agent_client.take_arguments()
    unittest.main()
