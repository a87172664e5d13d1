"""The agent's schema seen from another language: Python's generated modules
must agree with the agent's C++ classes byte for byte.

Run by /usr/bin/python3 with PYTHONPATH naming the generated modules; the
argument is the C++ echo program, which parses a RequestPacket and writes it
back.
"""

import subprocess
import sys
import unittest

from protos import common_pb2, process_pb2, protocol_pb2, recipe_probe_pb2

ECHO = sys.argv.pop(1) if len(sys.argv) > 1 else None


class FixedEncodings(unittest.TestCase):
    def test_version_request(self):
        request = protocol_pb2.RequestPacket(sequence=5)
        request.get_version.SetInParent()
        self.assertEqual(request.SerializeToString(), bytes([0x08, 0x05, 0x3A, 0x00]))
        parsed = protocol_pb2.RequestPacket.FromString(bytes([0x08, 0x05, 0x3A, 0x00]))
        self.assertEqual(parsed.WhichOneof("request"), "get_version")
        self.assertTrue(parsed.HasField("sequence"))

    def test_version_response(self):
        expected = bytes([0x08, 0x05, 0x3A, 0x07, 0x0A, 0x05]) + b"1.0.0"
        response = protocol_pb2.ResponsePacket(sequence=5)
        response.get_version.protocol_version = "1.0.0"
        self.assertEqual(response.SerializeToString(), expected)
        self.assertEqual(protocol_pb2.ResponsePacket.FromString(expected).get_version.protocol_version, "1.0.0")

    def test_protocol_error_key_and_stop_response(self):
        response = protocol_pb2.ResponsePacket()
        response.protocol_error.SetInParent()
        self.assertEqual(response.SerializeToString()[:2], bytes([0x9A, 0x06]))
        stopped = protocol_pb2.ResponsePacket()
        stopped.stop_session.status = common_pb2.RESPONSE_STATUS_OK
        self.assertEqual(stopped.SerializeToString(), bytes([0x2A, 0x02, 0x08, 0x01]))
        parsed = protocol_pb2.ResponsePacket.FromString(bytes([0x2A, 0x02, 0x08, 0x01]))
        self.assertEqual(parsed.stop_session.status, common_pb2.RESPONSE_STATUS_OK)
        self.assertFalse(parsed.HasField("sequence"))

    def test_unknown_fields_and_enum_values_survive(self):
        packet = bytes([0x2A, 0x02, 0x08, 0x07, 0xA0, 0x1F, 0x09])
        parsed = protocol_pb2.ResponsePacket.FromString(packet)
        self.assertEqual(parsed.stop_session.status, 7)
        self.assertEqual(parsed.SerializeToString(), packet)
        action = recipe_probe_pb2.AdviceAction.FromString(b"\x0a\x01x\x12\x01k")
        self.assertEqual(action.key, "k")
        self.assertIn(b"\x0a\x01x", action.SerializeToString())

    def test_invalid_utf8_is_refused(self):
        with self.assertRaises(Exception):
            process_pb2.ProcessInfo.FromString(bytes([0x12, 0x01, 0xFF]))


@unittest.skipIf(ECHO is None, "no echo program given")
class ThroughTheAgentClasses(unittest.TestCase):
    def echo(self, data):
        result = subprocess.run([ECHO], input=data, stdout=subprocess.PIPE, check=True)
        return result.stdout

    def test_rich_request_round_trips_unchanged(self):
        request = protocol_pb2.RequestPacket(sequence=4294967295)
        session = request.recipe_probe.session_details
        session.launch.command = "./app"
        session.launch.arguments.extend(["x", "", "y z"])
        session.launch.environment["KEY"] = "value"
        session.tool_configs.add(tool_name="perf", arguments=["topdown"])
        session.tool_configs.add(arguments=["unnamed"])
        session.output_directory = "out"
        data = request.SerializeToString() + bytes([0xA0, 0x1F, 0x09])  # an unknown field 500
        self.assertEqual(self.echo(data), data)

    def test_system_wide_and_attach(self):
        for name in ("system_Wide", "attach"):
            request = protocol_pb2.RequestPacket(sequence=1)
            getattr(request.start_session.session_details, name).SetInParent()
            if name == "attach":
                request.start_session.session_details.attach.process_id = -42
            data = request.SerializeToString()
            echoed = protocol_pb2.RequestPacket.FromString(self.echo(data))
            self.assertEqual(echoed.start_session.session_details.WhichOneof("workload"), name)
            self.assertEqual(echoed, request)


if __name__ == "__main__":
    unittest.main()
