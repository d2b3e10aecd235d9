#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into fuzz/corpus/<target>/ from the captured frames
of simulation/data and a few hand-made files and messages. Run by hand when the fixtures change;
the seeds are kept in the repository beside the regression inputs of past findings."""

import base64
import json
import struct
import subprocess
from pathlib import Path

root = Path(__file__).resolve().parent
frames_file = root.parent / "simulation" / "data" / "inverter_frames.json"
frames = {frame["name"]: bytes.fromhex(frame["hex"]) for frame in json.loads(frames_file.read_text())["frames"]}


def write(target, name, content):
    directory = root / "corpus" / target
    directory.mkdir(parents=True, exist_ok=True)
    (directory / ("seed-" + name)).write_bytes(content if isinstance(content, bytes) else content.encode())


def streams():
    """Byte streams worth cutting: each frame alone, all glued with noise, noise around a marker."""
    for name, frame in frames.items():
        yield name, frame
    yield "all-frames-with-noise", b"\x00\xa5".join(frames.values()) + b"\x59"
    yield "noise-ending-in-marker", bytes.fromhex("0102030405065959000100") + frames["ac-coupled-response"]


# Cut seeds come from the last four bytes, mode switches from the four before them.
for index, (name, stream) in enumerate(streams()):
    write("frame_cutter", name, stream + struct.pack("<I", 7919 * (index + 1)))
    write("read_only_guard", name, stream + struct.pack("<II", 0x5A5A5A5A, 104729 * (index + 1)))
write("read_only_guard", "write-after-stray-byte",
      b"\x59" + frames["write-single-register-request"] + bytes(40) + struct.pack("<II", 0xFFFFFFFF, 3))
# In control mode, where the device takes whatever follows a marker pair: a write after a byte
# that begins no frame, and writes the framing does not promise (another protocol word, a broken
# CRC) between bytes that are no frame.
write_request = frames["write-single-register-request"]
write("read_only_guard", "control-write-after-stray-byte", b"\x00" + write_request + struct.pack("<II", 0, 3))
write("read_only_guard", "control-damaged-writes-among-noise",
      write_request[:3] + b"\x02" + write_request[4:] + b"\x01\x59\x02" + write_request[:-1]
      + bytes([write_request[-1] ^ 0xFF]) + b"\x59" + write_request + struct.pack("<II", 0, 5))


def modbus_crc(data):
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return struct.pack("<H", crc)


def transparent_frame(modbus):
    """A whole transparent frame of any size, with the Modbus part's length and CRC as they should be."""
    modbus += modbus_crc(modbus)
    payload = b"AB1234G567" + struct.pack(">Q", len(modbus)) + modbus
    return b"\x59\x59\x00\x01" + struct.pack(">H", len(payload) + 2) + b"\x01\x02" + payload


# A write of ten registers in a frame longer than any the guard reads (and than libFuzzer's default
# input), after a byte that begins no frame: only the device's framing finds it.
long_write = transparent_frame(b"\x11\x10\x00\x64\x00\x0a\x14" + bytes(range(20)) + bytes(8000))
write("read_only_guard", "control-long-write-after-stray-byte", b"\x00" + long_write + struct.pack("<II", 0, 9))


def base64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def public_key(seed):
    """The Ed25519 public key of a 32-byte seed, by openssl (PKCS#8 prefix of an Ed25519 key)."""
    der = bytes.fromhex("302e020100300506032b657004220420") + seed
    out = subprocess.run(["openssl", "pkey", "-inform", "DER", "-pubout", "-outform", "DER"],
                         input=der, capture_output=True, check=True).stdout
    return out[-32:]


seed = bytes(range(32))
key = public_key(seed)
identity = {"version": 1, "algorithm": "ed25519", "agentId": "agent_seedcorpus00000",
            "publicKey": base64url(key), "privateSeed": base64url(seed),
            "fingerprint": "", "createdAt": "2025-03-01T09:30:00.123Z"}
write("identity_file", "valid", json.dumps(identity, indent=2))
write("identity_file", "no-public-key", json.dumps({k: v for k, v in identity.items() if k != "publicKey"}, indent=2))
write("identity_file", "numeric-agent-id", json.dumps(dict(identity, agentId=12, createdAt="yesterday"), indent=2))
write("identity_file", "version-2", json.dumps(dict(identity, version=2), indent=2))
write("identity_file", "seed-of-remainder-1", json.dumps(dict(identity, privateSeed="AAAAA"), indent=2))
write("identity_file", "not-json", "{ not json")
write("identity_file", "array", "[1, 2]")

for name, text in {
    "home": "192.168.1", "leading-zeros": "192.168.010", "host-address": " 10.0.0.5 ",
    "ten": "10.20.30", "docker-range": "172.17.0.1", "public": "8.8.8", "too-many-parts": "192.168.1.2.3",
    "interface": "wlan0\n192.168.77.20",
}.items():
    write("subnet_rules", name, text)

data = base64.b64encode(frames["identity-request-adapter-AB1234G000"]).decode()
for name, message in {
    "challenge": {"type": "broker.challenge", "challenge": "c-123", "issuedAt": "2025-03-01T09:30:00.123Z"},
    "authenticated": {"type": "broker.authenticated"},
    "access-code": {"type": "broker.access_code", "access_code": "123456", "expires_at": "2025-03-01T09:40:00Z"},
    "session-request": {"type": "session.request", "sessionId": "s-1", "deviceId": "192.168.1.20:8899",
                        "engineerName": "Ada", "company_name": "Kestrova", "requestedMode": "readOnly"},
    "session-ended": {"type": "session.ended", "session_id": "s-1"},
    "tunnel-open": {"type": "tunnel.open", "tunnelId": "t-1", "sessionId": "s-1", "deviceId": "192.168.1.20:8899"},
    "tunnel-data": {"type": "tunnel.data", "tunnel_id": "t-1", "data": data},
    "tunnel-close": {"type": "tunnel.close", "tunnelId": "t-1", "reason": "engineer_closed"},
    "error": {"type": "broker.error", "message": "Setup code required"},
    "numbers-as-text": {"type": "tunnel.open", "tunnelId": 7, "sessionId": 12.5, "deviceId": None},
}.items():
    write("broker_wire_protocol", name, json.dumps(message))
write("broker_wire_protocol", "invalid-utf8", b'{"type":"broker.error","message":"\xc3\x28"}')
# A key given twice must be refused, however it is written: escaped, its copy would be read by one
# parser and missed by another.
write("broker_wire_protocol", "data-twice-one-escaped",
      '{"type":"tunnel.data","tunnelId":"t","data":"AAAA","d\\u0061ta":"BBBB"}')
write("broker_wire_protocol", "escaped-key-first-then-nested-twice",
      '{"type":"tunnel.data","\\u0074unnelId":"t","data":"QUJD","x":{"k":1,"\\u006b":2},"tunnelId":"u"}')

# Update manifests as the download server publishes them, and the ways one goes wrong. The fuzz
# target also reads the text before and after the first line feed as two versions.
download = "https://downloads.kestrova.example/agent/1.5.0/kestrova-agent-1.5.0-linux.tar.gz"
full = {"version": "agent-v1.5.0+31", "publishedAt": "2025-03-05T12:00:00.000Z",
        "files": {"linux": {"url": download, "name": "kestrova-agent-1.5.0-linux.tar.gz",
                            "sha256": "9f" * 32, "size": 48234567},
                  "macos": {"url": download.replace("linux.tar.gz", "macos.dmg"), "name": "Kestrova Agent.dmg",
                            "size": 61234567}}}
bare = {"version": "1.5.0", "files": {"linux": {"url": download, "name": "kestrova-agent.tar.gz"}}}
for name, manifest in {
    "full": full,
    "bare": bare,
    "same-version": dict(bare, version="v1.4.2-beta.2"),
    "size-as-text": {"version": "1.5", "files": {"linux": dict(bare["files"]["linux"], size="2048")}},
    "size-as-real": {"version": "1.5", "files": {"linux": dict(bare["files"]["linux"], size=2048.0)}},
    "relative-url": {"version": "2.0", "files": {"linux": {"url": "/agent/kestrova.tar.gz", "name": "k.tar.gz"}}},
    "http-url": {"version": "2.0", "files": {"linux": {"url": "http://downloads.kestrova.example/k", "name": "k"}}},
    "file-url": {"version": "2.0", "files": {"linux": {"url": "file:///usr/bin/xterm", "name": "k"}}},
    "macos-only": {"version": "1.5.0", "files": {"macos": full["files"]["macos"]}},
    "numeric-version": {"version": 2, "files": {"linux": bare["files"]["linux"]}},
    "markup-name": {"version": "9.9.9", "publishedAt": "not a date",
                    "files": {"linux": {"url": download, "name": "<img src=x>.tar.gz"}}},
}.items():
    write("update_manifest", name, json.dumps(manifest, indent=2))
write("update_manifest", "array", "[{\"version\": \"1.5.0\"}]")
write("update_manifest", "invalid-utf8", b'{"version":"1.5.0","files":{"linux":{"url":"https://x.example/\xc3\x28","name":"k"}}}')
write("update_manifest", "versions", "agent-v1.10.0+7\nv1.9.99-rc.1")
write("update_manifest", "versions-long-parts", "1.99999999999999999999.3\n1.-5.x..")
# Kept from a fault: a size near 2^63 bytes overflowed while the dialog text rounded it.
write("update_manifest", "size-near-2-to-the-63",
      json.dumps({"version": "1.5.0", "files": {"linux": dict(bare["files"]["linux"], size=9223372036854775000)}}))

# Base64 as tunnel data carries it, and the ways it goes wrong; the target also reads each seed's
# bytes as UTF-16 and encodes them.
request_text = base64.b64encode(frames["identity-request-adapter-AB1234G000"])
for name, text in {
    "frame": request_text, "long": base64.b64encode(b"".join(frames.values())),
    "unpadded": request_text.rstrip(b"="), "url-alphabet": b"-_-_QUJD" * 5, "space-inside": b"QUJD QUJD" * 4,
    "padding-inside": b"QQ==" + request_text, "utf16-text": "QUJDQUJDQUJDQUJD\u0141UJD".encode("utf-16-le"),
}.items():
    write("base64_codec", name, text)

# Session record files: one of every line type as the agent writes them now, one written before the
# later fields existed, and damaged lines among good ones. The target also writes back what it read.
def record_lines(*lines):
    return "".join(json.dumps(line, separators=(",", ":")) + "\n" for line in lines)


def event(kind, record, at, **fields):
    return dict({"type": kind, "record": record, "at": "2026-12-17T10:%02d:00.000Z" % at}, **fields)


session = event("session", 1, 0, sessionId="s-1", engineer="Ada (Kestrova)", mode="control")
write("session_record_format", "every-line", record_lines(
    session,
    event("tunnel", 1, 1, device="192.168.1.20:8899", opened=True),
    event("mode", 1, 2, mode="read_only"),
    event("write", 1, 3, write=1, device="192.168.1.20:8899", function=16, register=20, values=[1, 2],
          moreValues=3, previous=[0, None], reached=True),
    event("answer", 1, 3, write=1, outcome="unanswered"),
    event("answer", 1, 4, write=1, outcome="rejected", exception=2),
    event("write", 1, 5, write=2, function=6, register=21, values=[7], reached=False, unlisted=True),
    event("write", 1, 5, write=3, function=17, adapter=True, reached=True),
    event("write", 1, 5, write=4, function=6, malformed=True, reached=True),
    event("reads", 1, 6, count=12, holding=[[0, 59]], input=[[0, 119], [180, 239]], unlistedWrites=2,
          moreHolding=1, unlistedBlocked=1, unlistedBytes=40, unmatchedAnswers=1, outsideFrames=3,
          moreTunnels=2, unlistedDevices=["192.168.1.21:8899"]),
    event("tunnel", 1, 7, device="192.168.1.20:8899", opened=False),
    event("end", 1, 8, reason="engineer_ended")))
write("session_record_format", "older-lines", record_lines(
    event("session", 4, 0, sessionId="s-4", engineer="Bo", mode="read_only"),
    event("device", 4, 1, device="192.168.1.20:8899"),
    event("write", 4, 2, write=1, function=6, register=20, values=[1], reached=True),
    event("reads", 4, 3, count=2, holding=[], input=[[0, 59]], unlistedWrites=0)))
write("session_record_format", "damaged-among-good",
      record_lines(session, event("session", 2, 1, sessionId="s-2", engineer="Cy", mode="control"))
      + '{"type":"write","record":1,"at":"2026-12-17T10:0\n'
      + record_lines(event("answer", 2, 2, write=9, outcome="accepted"), event("end", 1, 3, reason="replaced"),
                     event("end", 1, 4, reason="twice"), event("session", 1, 5, sessionId="again", engineer="", mode="x"))
      + "\n   \n[1,2]\n")
