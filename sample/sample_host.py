"""The sample content host: a small generated game with two versions and a patch step between them,
news with images and a playtest schedule, served over http on 127.0.0.1.

As a module (the page's window tests): `write_site(root, tool)` writes the site, `SampleHost` serves it.
As a program (`scripts/run.sh --demo`):

    python3 sample_host.py --tool <sample_content> --root <folder> --port <port> [--pause <s>]

writes the site into the folder and serves it until it is stopped (SIGTERM or Ctrl+C), publishing
version 2.0.0 as soon as version 1.0.0 has been installed. `python3 sample_host.py --publish <folder>`
publishes it at once.
"""
import argparse
import datetime
import functools
import http.server
import json
import os
import signal
import subprocess
import sys
import threading
import time

CONTENT = os.path.join("tessary", "Morrowgale")
MASTER = "pursewarden_manifest.json"
NEXT_MASTER = "pursewarden_manifest.next.json"

NEWS = [
    {"title": "Patch 1.0 &amp; the <b>Storm</b>", "excerpt": "Ships, islands and a storm that rearranges the map.",
     "date": "2025-03-05", "img": "/images/storm.svg", "url": "/news/patch-1-0/", "category": "Patch"},
    {"title": "Playtest weekend", "excerpt": "Join us for three days on the open sea.", "date": "2025-03-04",
     "img": "/images/playtest.svg", "url": "/news/playtest/", "category": "Event"},
    {"title": "Shipwright's diary", "excerpt": "How the harbour of Morrow was built.", "date": "2025-02-20",
     "img": "/images/harbour.svg", "url": "/news/shipwright/", "category": "Dev Diary"},
    {"title": "Version 2.0.0 is coming", "excerpt": "A second level and a faster start.", "date": "2025-02-11",
     "img": "", "url": "/news/version-2/", "category": "Patch"},
]

# Two colours and a motif per image.
IMAGES = {
    "storm.svg": ("#1e3a5f", "#7c2d12", "M0 260 Q160 200 320 260 T640 260 V360 H0 Z"),
    "playtest.svg": ("#14532d", "#0e7490", "M0 280 L120 180 L220 250 L340 150 L460 240 L640 170 V360 H0 Z"),
    "harbour.svg": ("#3b0764", "#b45309", "M80 300 H560 L520 340 H120 Z M300 120 V300 M300 130 L400 280 H300"),
}


def image_svg(top, bottom, motif):
    return ('<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 640 360" preserveAspectRatio="xMidYMid slice">'
            '<defs><linearGradient id="g" x1="0" y1="0" x2="0" y2="1">'
            f'<stop offset="0" stop-color="{top}"/><stop offset="1" stop-color="{bottom}"/></linearGradient></defs>'
            '<rect width="640" height="360" fill="url(#g)"/>'
            '<circle cx="500" cy="90" r="40" fill="#fde68a" opacity="0.8"/>'
            f'<path d="{motif}" fill="#0f172a" opacity="0.75" stroke="#e2e8f0" stroke-width="3"/></svg>\n')


def write_site(root, tool, schedule_start=None):
    """Writes the site below `root`: the game below tessary/Morrowgale/ (by the sample_content tool),
    the news with its images, and a playtest schedule starting at `schedule_start` (default: two days
    from now), three hours long."""
    content = os.path.join(root, CONTENT)
    os.makedirs(content, exist_ok=True)
    subprocess.run([tool, content], check=True)
    with open(os.path.join(root, "news-manifest.json"), "w") as f:
        json.dump(NEWS, f, indent=2)
    os.makedirs(os.path.join(root, "images"), exist_ok=True)
    for name, (top, bottom, motif) in IMAGES.items():
        with open(os.path.join(root, "images", name), "w") as f:
            f.write(image_svg(top, bottom, motif))
    start = schedule_start or datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=2)
    with open(os.path.join(content, "test_schedule.json"), "w") as f:
        json.dump({"Date": start.strftime("%Y-%m-%dT%H:%M:%SZ"), "Duration_H": 3}, f)


def publish(root):
    """Publishes version 2.0.0: the catalogue that lists it takes the place of the published one.
    False when it was published already."""
    content = os.path.join(root, CONTENT)
    try:
        os.replace(os.path.join(content, NEXT_MASTER), os.path.join(content, MASTER))
        return True
    except FileNotFoundError:
        return False


class SampleHost:
    """Serves `root` on 127.0.0.1 at `port` (0: an ephemeral one). Files whose path holds `slow` (by default
    the game's data files and their patches) are sent in 40 pieces with `pause` seconds after each, so that an
    install or an update shows its progress for a while.

    `down=True` binds the port without listening (connections are refused) until `up()`.
    `publish_after_install=True` publishes version 2.0.0 at the first request for the catalogue that
    follows the download of a game file."""

    def __init__(self, root, port=0, slow="_Data/", pause=0.05, down=False, publish_after_install=False):
        host = self
        self.root = root
        self.requests = []
        self._downloaded = False

        class Handler(http.server.SimpleHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def send_head(self):
                path = self.path.split("?")[0]
                host.requests.append(path)
                if path.endswith("/" + MASTER) and publish_after_install and host._downloaded:
                    publish(host.root)
                elif "_compressed/" in path and not path.endswith("version_manifest.json"):
                    host._downloaded = True
                return super().send_head()

            def copyfile(self, source, outputfile):
                if not slow or slow not in self.path:
                    return super().copyfile(source, outputfile)
                data = source.read()
                step = max(1, -(-len(data) // 40))
                for i in range(0, len(data), step):
                    outputfile.write(data[i:i + step])
                    outputfile.flush()
                    time.sleep(pause)

        handler = functools.partial(Handler, directory=root)
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", port), handler, bind_and_activate=False)
        self.server.daemon_threads = True
        self.server.allow_reuse_address = True
        self.server.server_bind()
        self.port = self.server.server_address[1]
        self.origin = "http://127.0.0.1:%d" % self.port
        self.content_base_url = self.origin + "/" + CONTENT.replace(os.sep, "/") + "/"
        self._thread = None
        if not down:
            self.up()

    def up(self):
        """Starts answering."""
        self.server.server_activate()
        self._thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self._thread.start()

    def publish(self):
        return publish(self.root)

    def stop(self):
        if self._thread:
            self.server.shutdown()
        self.server.server_close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tool", help="the sample_content program")
    parser.add_argument("--root", help="folder of the site")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--pause", type=float, default=0.1, help="seconds between the pieces of a data file")
    parser.add_argument("--publish", metavar="ROOT", help="publish version 2.0.0 of the site in ROOT and exit")
    args = parser.parse_args()
    if args.publish:
        print("Version 2.0.0 published" if publish(args.publish) else "Version 2.0.0 was published already")
        return 0
    if not args.tool or not args.root:
        parser.error("--tool and --root are needed")
    write_site(args.root, args.tool)
    try:
        host = SampleHost(args.root, port=args.port, pause=args.pause, publish_after_install=True)
    except OSError as e:
        print("sample host: cannot serve on 127.0.0.1:%d: %s" % (args.port, e), file=sys.stderr)
        return 1
    print("Sample content host at %s" % host.origin, flush=True)
    stopped = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stopped.set())
    stopped.wait()
    host.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
