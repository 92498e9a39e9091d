#!/usr/bin/env python3
"""Serves a signed release of the product installed in a machine root, on the
release channel a test build trusts (https://127.0.0.1:8443), for an update
tried by hand on the tree scripts/run-service runs:

  tests/peers/serve_release.py [--version X.Y.Z] [--package MSI] MACHINE_ROOT

The release is a copy of the installed service that reports the next version
(the installed one's last part plus one, or X.Y.Z, as long as the installed
one's text): its version text replaced byte for byte, signed with the test
package signer (tests/support/package-signer/sign-package) as the installed
one is, packed by wixl into an MSI that installs it into the product folder,
signed by osslsigncode with the test CA's code signer. The manifest
stable-v1.json names the package's size, SHA-256 and signer and is signed
with the test release key (tests/support/release-key). --package serves MSI,
a package of that version made elsewhere, in place of making one.

The files are written to release-channel/ beside MACHINE_ROOT and served
over HTTPS with the test CA's server certificate (which the machine root of
scripts/install-product --doubles trusts) by release_channel.py, in the
foreground until Ctrl-C. "release channel ready: ..." on standard error says
that it listens.
"""
import argparse
import base64
import datetime
import hashlib
import json
import os
import re
import shutil
import signal
import ssl
import subprocess
import sys
import time

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

HERE = os.path.dirname(os.path.abspath(sys.argv[0]))
SOURCE = os.path.dirname(os.path.dirname(HERE))
SUPPORT = os.path.join(SOURCE, "tests", "support")
TEST_CA = os.path.join(SUPPORT, "test-ca")
CHANNEL = "https://127.0.0.1:8443"
PORT = 8443


def fail(message):
    print(f"serve_release.py: {message}", file=sys.stderr)
    sys.exit(1)


def run(command, **options):
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **options)
    if done.returncode != 0:
        fail(f"{command[0]} failed:\n{done.stdout.decode(errors='replace')}")
    return done.stdout


def installed_version(service, root):
    environment = dict(os.environ, TESSARYN_PLATFORM_ROOT=root)
    reply = json.loads(run([service, "--version-json"], env=environment))
    return reply["data"]["service_version"]


def next_version(version):
    parts = version.split(".")
    parts[-1] = str(int(parts[-1]) + 1)
    return ".".join(parts)


def copy_with_version(service, out, installed, version):
    """The service with its one version text, NUL on both sides, replaced."""
    if len(version) != len(installed):
        fail(f"the version must be as long as {installed}")
    with open(service, "rb") as f:
        program = f.read()
    text = b"\0" + installed.encode() + b"\0"
    if program.count(text) != 1:
        fail(f"{service} holds its version text {program.count(text)} times, not once")
    with open(out, "wb") as f:
        f.write(program.replace(text, b"\0" + version.encode() + b"\0"))
    os.chmod(out, 0o755)


WXS = """<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id="*" Name="Tessaryn" Language="1033" Version="{version}" Manufacturer="Tessaryn Test"
           UpgradeCode="6f1d2a7e-52a4-4b36-9d41-0c3b1f8e2a10">
    <Package InstallerVersion="500" Compressed="yes"/>
    <Media Id="1" Cabinet="product.cab" EmbedCab="yes"/>
    <Directory Id="TARGETDIR" Name="SourceDir">
      <Directory Id="ProgramFiles64Folder">
        <Directory Id="INSTALLDIR" Name="Tessaryn">
          <Directory Id="Service" Name="service">
            <Component Id="CService" Guid="*" Win64="yes">
              <File Id="Service" Name="tessaryn-vpn-service.exe"
                    Source="payload/tessaryn-vpn-service.exe" KeyPath="yes"/>
            </Component>
            <Component Id="CSignature" Guid="*" Win64="yes">
              <File Id="Signature" Name="tessaryn-vpn-service.exe.p7s"
                    Source="payload/tessaryn-vpn-service.exe.p7s" KeyPath="yes"/>
            </Component>
          </Directory>
        </Directory>
      </Directory>
    </Directory>
    <Feature Id="Main" Level="1"><ComponentRef Id="CService"/><ComponentRef Id="CSignature"/></Feature>
  </Product>
</Wix>
"""


def make_package(service, root, installed, version, scratch, out):
    for tool in ("wixl", "osslsigncode"):
        if shutil.which(tool) is None:
            fail(f"{tool} is not installed (scripts/install-deps installs it)")
    payload = os.path.join(scratch, "payload")
    os.makedirs(payload)
    program = os.path.join(payload, "tessaryn-vpn-service.exe")
    copy_with_version(service, program, installed, version)
    run([os.path.join(SUPPORT, "package-signer", "sign-package"), program])
    with open(os.path.join(scratch, "product.wxs"), "w") as f:
        f.write(WXS.format(version=version))
    run(["wixl", "-a", "x64", "-o", "unsigned.msi", "product.wxs"], cwd=scratch)
    run(["osslsigncode", "sign", "-certs", os.path.join(TEST_CA, "signer.pem"),
         "-key", os.path.join(TEST_CA, "signer.key"), "-h", "sha256",
         "-in", os.path.join(scratch, "unsigned.msi"), "-out", out])


def timestamp(offset_seconds):
    moment = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=offset_seconds)
    return moment.strftime("%Y-%m-%dT%H:%M:%SZ")


def manifest(version, package):
    with open(package, "rb") as f:
        data = f.read()
    with open(os.path.join(TEST_CA, "signer.pem")) as f:
        signer = ssl.PEM_cert_to_DER_cert(f.read())
    # The members in the manifest's own order; the signature covers these bytes.
    payload = json.dumps({
        "version": version,
        "msi_url": f"{CHANNEL}/downloads/windows/Tessaryn-{version}-x64.msi",
        "sha256": hashlib.sha256(data).hexdigest(),
        "size": len(data),
        "artifact_trust": "public_authenticode",
        "authenticode_certificate_sha256": hashlib.sha256(signer).hexdigest(),
        "published_at": timestamp(-60),
        "expires_at": timestamp(86400),
        "minimum_version": "0.5.0",
    }, separators=(",", ":"))
    with open(os.path.join(SUPPORT, "release-key", "ed25519-seed.hex")) as f:
        key = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(f.read().strip()))
    signature = base64.urlsafe_b64encode(key.sign(payload.encode())).rstrip(b"=").decode()
    return json.dumps({"schema_version": 2, "payload": payload, "signature": signature},
                      separators=(",", ":"))


def main():
    parser = argparse.ArgumentParser(description="Serves a signed release of the installed product.")
    parser.add_argument("--version", help="the release's version (the installed one's next)")
    parser.add_argument("--package", help="an MSI of that version to serve, made elsewhere")
    parser.add_argument("machine_root")
    options = parser.parse_args()

    root = os.path.abspath(options.machine_root)
    service = os.path.join(root, "opt", "Tessaryn", "service", "tessaryn-vpn-service.exe")
    if not os.path.isfile(service):
        fail(f"no installed service at {service} (scripts/run-service installs one)")
    installed = installed_version(service, root)
    version = options.version or next_version(installed)
    if not re.fullmatch(r"[0-9]+\.[0-9]+\.[0-9]+", version):
        fail(f"{version} is not a version")

    channel = os.path.join(os.path.dirname(root), "release-channel")
    shutil.rmtree(channel, ignore_errors=True)
    downloads = os.path.join(channel, "downloads", "windows")
    os.makedirs(downloads)
    package = os.path.join(downloads, f"Tessaryn-{version}-x64.msi")
    if options.package:
        shutil.copyfile(options.package, package)
    else:
        make_package(service, root, installed, version, os.path.join(channel, "scratch"), package)
        shutil.rmtree(os.path.join(channel, "scratch"))
    with open(os.path.join(downloads, "stable-v1.json"), "w") as f:
        f.write(manifest(version, package))

    ready = os.path.join(channel, ".ready")
    server = subprocess.Popen([sys.executable, os.path.join(HERE, "release_channel.py"),
                               os.path.join(TEST_CA, "server.pem"),
                               os.path.join(TEST_CA, "server.key"), channel, str(PORT), ready],
                              start_new_session=True)
    # The server is out of the terminal's reach: Ctrl-C here ends it quietly.
    for stop in (signal.SIGINT, signal.SIGTERM):
        signal.signal(stop, lambda *_: server.terminate())
    while not os.path.exists(ready):
        if server.poll() is not None:
            fail(f"the release channel did not start (is {CHANNEL} taken?)")
        time.sleep(0.05)
    print(f"release channel ready: {version} (installed {installed}) at {CHANNEL}, "
          f"files in {channel}", file=sys.stderr, flush=True)
    server.wait()


if __name__ == "__main__":
    main()
