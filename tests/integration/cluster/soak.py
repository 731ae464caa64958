"""Soak run of the whole system on a loopback cluster (scripts/cluster.sh).

Three consumeOrder processes with two consumers each and two serve replicas run against a
primary and a read-only replica MariaDB, nsqlookupd and two nsqd nodes, and the outside
services' HTTP fake answering after 1-50 ms with 2 % failing answers. Orders are published
over both nsqd nodes, one in ten a second time (on the other node, a little later). Midway
one consumeOrder process is killed with SIGKILL and started again, and the replica is stopped
for a few seconds and started again. When both nsqd nodes are idle, it checks:
  - every order holds exactly one set of grants and one successful log row, and its status
    message was published; an order that is not complete was delivered three times, each
    delivery's failure was printed, and it reached the dead-letter topic (the retry rule gave it
    up); no order holds a second set;
  - once the replica has caught up with the primary (MASTER_GTID_WAIT), both serve replicas
    return every student's grants as the primary holds them;
  - no process crashed.
It prints orders/s and the p50/p99 time from publish to status message.

  soak.py --source DIR --build DIR [--seconds N] [--rate R] [--fail-per-mille F]
          [--port-base P] [--keep DIR]
TAVRIN_SOAK_SECONDS and TAVRIN_SOAK_RATE override the defaults (90 s of publishing, 5/s);
TAVRIN_SOAK_PORT_BASE fixes the ports (default: a free block chosen at random).
"""

import argparse
import json
import os
import random
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

STATUS_TOPIC = "order_status"
DEAD_LETTER_TOPIC = "order_dead"
ORDER_TOPIC = "order_paid"
FETCH_CODES = ["K1", "K2", "K3"]
STUDENTS = 150
IDLE_DEADLINE_S = 360  # after the last publish; the run normally settles in well under a minute


def log(text):
    print(f"[soak {time.strftime('%H:%M:%S')}] {text}", flush=True)


class Failure(Exception):
    pass


# ---- the cluster

# Below the kernel's ephemeral range (32768 and up), where any outgoing connection of a test
# running beside the soak may take a port of the block between the check and the listen, and
# below the test database's range (20000 and up).
def free_port_base():
    for _ in range(50):
        base = random.randrange(10000, 19900, 100)
        if all(port_free(base + offset) for offset in range(0, 50)):
            return base
    raise Failure("no free block of ports found")


def port_free(port):
    with socket.socket() as probe:
        try:
            probe.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


class Cluster:
    def __init__(self, source, build, directory, port_base, env_extra):
        self.script = os.path.join(source, "scripts", "cluster.sh")
        self.directory = directory
        self.env = dict(os.environ, CLUSTER_PORT_BASE=str(port_base), TAVRIN_BUILD_DIR=build,
                        CLUSTER_CONSUMERS="3", CLUSTER_SERVES="2", CLUSTER_CONSUMER_COUNT="2",
                        **env_extra)
        self.env.pop("NSQ_BIN", None)  # the checks read the test broker's idle state
        self.settings = {}

    def run(self, command):
        result = subprocess.run([self.script, command, self.directory], env=self.env,
                                capture_output=True, text=True, timeout=300)
        if result.returncode != 0:
            raise Failure(f"cluster.sh {command} failed:\n{result.stdout}\n{result.stderr}")
        return result.stdout

    def start(self):
        self.run("start")
        with open(os.path.join(self.directory, "cluster.env")) as env_file:
            for line in env_file:
                name, _, value = line.strip().partition("=")
                self.settings[name] = value.strip('"')

    def __getitem__(self, name):
        return self.settings[name]

    def sql(self, node, statement):
        result = subprocess.run(
            ["mariadb", "--no-defaults", f"--socket={self[node + '_SOCKET']}",
             f"--user={self['CLUSTER_ADMIN_USER']}", "-N",
             "-B", self["CLUSTER_DATABASE"], "-e", statement],
            capture_output=True, text=True, timeout=120)
        if result.returncode != 0:
            raise Failure(f"SQL on {node} failed: {result.stderr}")
        return [line.split("\t") for line in result.stdout.splitlines()]


def http(method, url, body=None, timeout=10):
    request = urllib.request.Request(url, data=body, method=method)
    with urllib.request.urlopen(request, timeout=timeout) as reply:
        return reply.read()


# ---- processes

class Process:
    def __init__(self, name, argv, directory):
        self.name = name
        self.argv = argv
        self.directory = directory
        self.generation = 0
        self.outputs = []
        self.popen = None
        self.spent_cpu = 0.0  # of the generations that ended
        self.start()

    def start(self):
        self.generation += 1
        stem = os.path.join(self.directory, f"{self.name}.{self.generation}")
        self.outputs.append(stem)
        self.popen = subprocess.Popen(self.argv, stdout=open(stem + ".out", "w"),
                                      stderr=open(stem + ".err", "w"), stdin=subprocess.DEVNULL)

    def stdout_lines(self):
        lines = []
        for stem in self.outputs:
            with open(stem + ".out", errors="replace") as out:
                lines.extend(out.read().splitlines())
        return lines

    def stderr_text(self):
        text = ""
        for stem in self.outputs:
            with open(stem + ".err", errors="replace") as err:
                text += err.read()
        return text

    def cpu_seconds(self):
        """User and system CPU of this generation so far (0 once it has ended)."""
        try:
            with open(f"/proc/{self.popen.pid}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        except (OSError, IndexError, ValueError):
            return 0.0

    def total_cpu_seconds(self):
        return self.spent_cpu + self.cpu_seconds()

    def kill(self, sig=signal.SIGKILL):
        self.spent_cpu += self.cpu_seconds()
        if self.popen.poll() is None:
            self.popen.send_signal(sig)
        try:
            self.popen.wait(timeout=60)  # a graceful stop takes up to its grace (30 s)
        except subprocess.TimeoutExpired:
            self.popen.kill()
            self.popen.wait(timeout=30)


def wait_until(what, predicate, timeout, poll=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(poll)
    raise Failure(f"timed out after {timeout} s waiting for {what}")


# ---- the status topic, read as an NSQ consumer would

class TopicReader(threading.Thread):
    """Subscribes to a topic on one nsqd and notes when each order number arrives in it."""

    def __init__(self, address, topic, seen, lock):
        super().__init__(daemon=True)
        host, port = address.rsplit(":", 1)
        self.sock = socket.create_connection((host, int(port)), timeout=10)
        self.seen = seen
        self.lock = lock
        self.stopping = False
        self.error = None
        self.sock.sendall(b"  V2SUB %s soak\n" % topic.encode())
        frame_type, data = self.read_frame()
        if frame_type != 0 or data != b"OK":
            raise Failure(f"SUB on {address} answered {data!r}")
        self.sock.sendall(b"RDY 1000\n")
        self.sock.settimeout(0.5)

    def read_exactly(self, size):
        data = b""
        while len(data) < size:
            try:
                chunk = self.sock.recv(size - len(data))
            except socket.timeout:
                if self.stopping:
                    raise EOFError
                continue
            if not chunk:
                raise EOFError
            data += chunk
        return data

    def read_frame(self):
        size, frame_type = struct.unpack(">II", self.read_exactly(8))
        return frame_type, self.read_exactly(size - 4)

    def run(self):
        try:
            while True:
                frame_type, data = self.read_frame()
                if frame_type == 0 and data == b"_heartbeat_":
                    self.sock.sendall(b"NOP\n")
                elif frame_type == 2:
                    now = time.monotonic()
                    message_id, body = data[10:26], data[26:]
                    order_sn = json.loads(body)["orderSn"]
                    with self.lock:
                        self.seen.setdefault(order_sn, []).append(now)
                    self.sock.sendall(b"FIN " + message_id + b"\n")
                elif frame_type == 1:
                    self.error = data
        except EOFError:
            pass
        except Exception as error:  # noqa: BLE001 - reported by the checks
            self.error = repr(error)

    def stop(self):
        self.stopping = True
        self.join(timeout=10)
        self.sock.close()


# ---- serve replicas

class ServeClient:
    def __init__(self, source, work):
        import grpc  # Debian's python3-grpcio, for /usr/bin/python3
        subprocess.run(["protoc", f"--proto_path={os.path.join(source, 'src/service_def/usercourse')}",
                        f"--python_out={work}", "usercourse.proto"], check=True)
        sys.path.insert(0, work)
        import usercourse_pb2
        self.grpc = grpc
        self.pb = usercourse_pb2

    def grants(self, address, sso_id):
        with self.grpc.insecure_channel(address) as channel:
            call = channel.unary_unary(
                "/usercourse.UserCourseService/GetUserCourseBySsoId",
                request_serializer=self.pb.GetUserCourseBySsoIdRequest.SerializeToString,
                response_deserializer=self.pb.GetUserCourseBySsoIdResponse.FromString)
            reply = call(self.pb.GetUserCourseBySsoIdRequest(sso_id=sso_id), timeout=30)
        return sorted((entry.order_sn, entry.kh_size_coding) for entry in reply.list)

    def ready(self, address):
        try:
            self.grants(address, 1)
            return True
        except self.grpc.RpcError:
            return False


# ---- the run

class Soak:
    def __init__(self, args):
        self.args = args
        self.run_id = f"{os.getpid()}-{int(time.time())}"
        self.work = args.keep or tempfile.mkdtemp(prefix="tavrin-soak-")
        os.makedirs(self.work, exist_ok=True)
        self.cluster_dir = os.path.join(self.work, "cluster")
        port_base = args.port_base or free_port_base()
        # Short requeue and message timeouts keep the retry rule inside the run: the 90 s and
        # 180 s requeue delays are cut to 2 s, and messages of a killed process return in 10 s.
        self.cluster = Cluster(args.source, args.build, self.cluster_dir, port_base,
                               {"NSQ_MSG_TIMEOUT_MS": "10000", "NSQ_MAX_REQ_TIMEOUT_MS": "2000"})
        self.orders = {}  # order number -> {"sso_id", "codes", "published": [monotonic times]}
        self.status_seen = {}
        self.dead_letters = {}  # order number -> arrival times on the dead-letter topic
        self.status_lock = threading.Lock()
        self.consumers = []
        self.serves = []
        self.readers = []
        self.events = []
        self.problems = []  # found while the load runs

    # -- set-up

    def start(self):
        log(f"cluster in {self.cluster_dir}")
        self.cluster.start()
        fake = self.cluster["CLUSTER_HTTP_FAKE"]
        http("PUT", f"http://{fake}/_fake/chaos?min_delay_ms=1&max_delay_ms=50&fail_per_mille="
             f"{self.args.fail_per_mille}", b"")
        for node in ("CLUSTER_NSQD1_TCP", "CLUSTER_NSQD2_TCP"):
            for topic, seen in ((STATUS_TOPIC, self.status_seen),
                                (DEAD_LETTER_TOPIC, self.dead_letters)):
                reader = TopicReader(self.cluster[node], topic, seen, self.status_lock)
                reader.start()
                self.readers.append(reader)
        tavrin = self.cluster["CLUSTER_TAVRIN"]
        for index, config in enumerate(self.cluster["CLUSTER_CONSUME_CONFIGS"].split(), 1):
            self.consumers.append(Process(f"consume-{index}", [tavrin, "consumeOrder", "-c", config],
                                          self.work))
        for index, config in enumerate(self.cluster["CLUSTER_SERVE_CONFIGS"].split(), 1):
            self.serves.append(Process(f"serve-{index}", [tavrin, "serve", "-c", config], self.work))
        for process in self.consumers:
            self.await_consumers(process)
        self.client = ServeClient(self.args.source, self.work)
        for address in self.cluster["CLUSTER_SERVE_ADDRESSES"].split():
            wait_until(f"serve on {address}", lambda: self.client.ready(address), 60, 0.2)

    def await_consumers(self, process):
        def connected():
            if process.popen.poll() is not None:
                raise Failure(f"{process.name} ended: {process.stderr_text()}")
            lines = process.stdout_lines()
            return lines.count("connected nsqlookupd") >= 2 * process.generation
        wait_until(f"{process.name}'s consumers", connected, 60)

    # -- load

    def publish(self, order_sn, node):
        order = self.orders[order_sn]
        body = json.dumps({"sso_id": order["sso_id"], "orderSn": order_sn, "sku_id": "sku-1",
                           "goods_name": "Soak course", "spu_id": "spu-1",
                           "sell_goods_coding": "sell-1", "kh_size_coding": order["codes"],
                           "created_at": 1700000000, "created_by": "soak", "source": 1,
                           "type": 0}).encode()
        http("POST", f"http://{self.cluster[node]}/pub?topic={ORDER_TOPIC}", body)
        order["published"].append(time.monotonic())

    def run_load(self):
        seconds, rate = self.args.seconds, self.args.rate
        count = int(seconds * rate)
        nodes = ("CLUSTER_NSQD1_HTTP", "CLUSTER_NSQD2_HTTP")
        rng = random.Random(self.run_id)
        repeats = []  # (due, order number, node)
        disturbances = [(0.35 * seconds, self.kill_and_restart_consumer),
                        (0.6 * seconds, self.bounce_replica)]
        disturbing = []
        started = time.monotonic()
        log(f"publishing {count} orders over {seconds} s")
        for index in range(count):
            due = started + index / rate
            while True:
                now = time.monotonic()
                while repeats and repeats[0][0] <= now:
                    _, order_sn, node = repeats.pop(0)
                    self.publish(order_sn, node)
                if disturbances and now - started >= disturbances[0][0]:
                    thread = threading.Thread(target=self.disturb, args=(disturbances.pop(0)[1],),
                                              daemon=True)
                    thread.start()
                    disturbing.append(thread)
                if now >= due:
                    break
                time.sleep(min(0.02, due - now))
            order_sn = f"SOAK-{self.run_id}-{index}"
            codes = rng.sample(FETCH_CODES, rng.choice((1, 2)))
            self.orders[order_sn] = {"sso_id": 900000 + index % STUDENTS, "codes": codes,
                                     "published": []}
            node = rng.randrange(2)
            self.publish(order_sn, nodes[node])
            if rng.random() < 0.1:
                repeats.append((time.monotonic() + rng.uniform(0.5, 8), order_sn, nodes[1 - node]))
                repeats.sort()
        for due, order_sn, node in repeats:
            time.sleep(max(0.0, due - time.monotonic()))
            self.publish(order_sn, node)
        self.publish_end = time.monotonic()
        self.publish_start = started
        for thread in disturbing:
            thread.join()

    def disturb(self, action):
        try:
            action()
        except Exception as error:  # noqa: BLE001 - a failed disturbance fails the run
            self.problems.append(f"{action.__name__}: {error}")

    def kill_and_restart_consumer(self):
        victim = self.consumers[1]
        log(f"SIGKILL {victim.name}")
        victim.kill(signal.SIGKILL)
        self.events.append(f"killed {victim.name}")
        time.sleep(2)
        victim.start()
        self.await_consumers(victim)
        log(f"{victim.name} started again")

    def bounce_replica(self):
        log("replica stopped")
        self.cluster.run("stop-replica")
        time.sleep(4)
        self.cluster.run("start-replica")
        log("replica started again")
        self.events.append("replica bounced")

    # -- settling

    def broker_idle(self):
        for node in ("CLUSTER_NSQD1_HTTP", "CLUSTER_NSQD2_HTTP"):
            stats = json.loads(http("GET", f"http://{self.cluster[node]}/test/stats"))
            if stats["in_flight"] or stats["deferred"] or stats["ready"]:
                return False
        return True

    def settle(self):
        # Idle twice in a row, a second apart: a message between a REQ and its redelivery
        # counts as deferred, so only a finished run is idle for that long.
        log("waiting for both nsqd nodes to be idle")
        idle_since = None

        def settled():
            nonlocal idle_since
            for process in self.consumers + self.serves:
                if process.popen.poll() is not None:
                    raise Failure(f"{process.name} ended with {process.popen.returncode}:\n"
                                  f"{process.stderr_text()[-3000:]}")
            if not self.broker_idle():
                idle_since = None
                return False
            idle_since = idle_since or time.monotonic()
            return time.monotonic() - idle_since >= 1.0
        wait_until("the nsqd nodes to be idle", settled, IDLE_DEADLINE_S, 0.25)
        # The status of the last orders may still be on its way to the readers.
        wait_until("the last status messages", self.statuses_quiet, 30, 0.25)

    def statuses_quiet(self):
        with self.status_lock:
            latest = max((times[0] for times in self.status_seen.values()), default=0)
        return time.monotonic() - latest > 2.0

    # -- checks

    def deliveries(self):
        """Deliveries per order ("[start]" lines) and the number of failure lines."""
        starts, errors = {}, 0
        for process in self.consumers:
            for line in process.stdout_lines():
                match = re.match(r"\[start\] \(\d+\) (.*)$", line)
                if match:
                    order_sn = json.loads(match.group(1)).get("orderSn", "")
                    starts[order_sn] = starts.get(order_sn, 0) + 1
                elif line != "connected nsqlookupd" and not line.startswith(
                        ("[NSQ-d]", "[dead-letter]", "INF ")):
                    errors += 1
        return starts, errors

    def check(self):
        problems = list(self.problems)
        if not self.status_seen:
            raise Failure("no status message arrived at all")
        grants, successes = {}, {}
        for order_sn, code, count in self.cluster.sql(
                "CLUSTER_PRIMARY", "SELECT order_sn, kh_size_coding, COUNT(*) FROM user_course "
                "GROUP BY order_sn, kh_size_coding"):
            grants.setdefault(order_sn, {})[code] = int(count)
        for order_sn, count in self.cluster.sql(
                "CLUSTER_PRIMARY", "SELECT order_sn, SUM(is_success) FROM user_course_log "
                "GROUP BY order_sn"):
            successes[order_sn] = int(count)
        starts, error_lines = self.deliveries()
        incomplete = []
        for order_sn, order in self.orders.items():
            held = grants.get(order_sn, {})
            expected = {code: 1 for code in order["codes"]}
            if any(count > 1 for count in held.values()) or successes.get(order_sn, 0) > 1:
                problems.append(f"{order_sn}: more than one set of grants {held} or successful "
                                f"log row ({successes.get(order_sn, 0)})")
                continue
            if held == expected and successes.get(order_sn) == 1 and order_sn in self.status_seen:
                continue
            incomplete.append(order_sn)
            # Given up by the retry rule: its third delivery ended it whatever happened, and
            # the order went to the dead-letter topic.
            if order_sn not in self.dead_letters:
                problems.append(f"{order_sn}: incomplete and not in the dead-letter topic")
            if starts.get(order_sn, 0) < 3:
                problems.append(f"{order_sn}: incomplete (grants {held}, successful log rows "
                                f"{successes.get(order_sn, 0)}, status "
                                f"{order_sn in self.status_seen}) after only "
                                f"{starts.get(order_sn, 0)} deliveries")
        if error_lines < 3 * len(incomplete):
            problems.append(f"{len(incomplete)} orders dropped but only {error_lines} failures "
                            "printed")
        unknown = (set(self.status_seen) | set(self.dead_letters)) - set(self.orders)
        if unknown:
            problems.append(f"status messages for orders never published: {sorted(unknown)[:5]}")
        for reader in self.readers:
            if reader.error:
                problems.append(f"status reader: {reader.error}")
        problems += self.check_replicas()
        problems += self.check_processes()
        return problems, incomplete, error_lines

    def check_replicas(self):
        position = self.cluster.sql("CLUSTER_PRIMARY", "SELECT @@gtid_binlog_pos")[0][0]
        waited = self.cluster.sql("CLUSTER_REPLICA", f"SELECT MASTER_GTID_WAIT('{position}', 120)")
        if waited[0][0] != "0":
            return [f"the replica did not reach the primary's position {position}"]
        expected = {}
        for sso_id, order_sn, code in self.cluster.sql(
                "CLUSTER_PRIMARY", "SELECT sso_id, order_sn, kh_size_coding FROM user_course"):
            expected.setdefault(int(sso_id), []).append((order_sn, code))
        problems = []
        for address in self.cluster["CLUSTER_SERVE_ADDRESSES"].split():
            for sso_id in sorted({order["sso_id"] for order in self.orders.values()}):
                answer = self.client.grants(address, sso_id)
                if answer != sorted(expected.get(sso_id, [])):
                    problems.append(f"serve {address}, student {sso_id}: {len(answer)} grants, "
                                    f"the primary holds {len(expected.get(sso_id, []))}")
        return problems

    def check_processes(self):
        problems = []
        for process in self.consumers + self.serves:
            if process.popen.poll() is not None:
                problems.append(f"{process.name} ended with {process.popen.returncode}")
            if re.search(r"Sanitizer|runtime error|terminate called|Segmentation",
                         process.stderr_text()):
                problems.append(f"{process.name} reported:\n{process.stderr_text()[-3000:]}")
        return problems

    def latencies(self, chosen):
        return sorted(self.status_seen[order_sn][0] - order["published"][0]
                      for order_sn, order in self.orders.items()
                      if order_sn in self.status_seen and chosen(order_sn))

    def report(self, incomplete, error_lines, starts):
        latencies = self.latencies(lambda order_sn: True)
        # Handled at the first delivery: no failure, no requeue, no backoff on the way.
        first_try = self.latencies(lambda order_sn: starts.get(order_sn, 0) == 1)
        last_status = max(times[0] for times in self.status_seen.values())
        span = last_status - self.publish_start
        fake = json.loads(http("GET", f"http://{self.cluster['CLUSTER_HTTP_FAKE']}/_fake/chaos"))
        duplicates = sum(len(order["published"]) > 1 for order in self.orders.values())

        def percentile(p, values=latencies):
            return values[min(len(values) - 1, int(p * len(values)))] * 1000 if values else 0
        log(f"orders {len(self.orders)} (published twice: {duplicates}), complete "
            f"{len(self.orders) - len(incomplete)}, given up after three failed deliveries "
            f"{len(incomplete)} (dead letters {len(self.dead_letters)}), failure lines printed "
            f"{error_lines}")
        log(f"outside answers {fake['replies']}, failed {fake['failed']}; events: "
            f"{', '.join(self.events)}")
        consume_cpu = sum(process.total_cpu_seconds() for process in self.consumers)
        serve_cpu = sum(process.total_cpu_seconds() for process in self.serves)
        log(f"CPU: consumeOrder {consume_cpu:.1f} s in all, {consume_cpu / len(latencies) * 1000:.1f} "
            f"ms per order; serve {serve_cpu:.1f} s (machine shared, 2 cores)")
        log(f"throughput {len(latencies) / span:.1f} orders/s over {span:.1f} s "
            f"(publishing at {self.args.rate}/s for {self.args.seconds} s); publish->status "
            f"p50 {percentile(0.50):.0f} ms, p99 {percentile(0.99):.0f} ms, "
            f"max {latencies[-1] * 1000:.0f} ms; orders handled at their first delivery "
            f"({len(first_try)}): p50 {percentile(0.50, first_try):.0f} ms, "
            f"p99 {percentile(0.99, first_try):.0f} ms")

    def stop(self):
        for process in self.consumers + self.serves:
            process.kill(signal.SIGTERM)
        for reader in self.readers:
            reader.stop()
        try:
            self.cluster.run("stop")
        except Failure as failure:
            log(str(failure))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--seconds", type=float,
                        default=float(os.environ.get("TAVRIN_SOAK_SECONDS", 90)))
    parser.add_argument("--rate", type=float, default=float(os.environ.get("TAVRIN_SOAK_RATE", 5)))
    parser.add_argument("--fail-per-mille", type=int, default=20,
                        help="outside answers that fail, per thousand")
    parser.add_argument("--port-base", type=int,
                        default=int(os.environ.get("TAVRIN_SOAK_PORT_BASE", 0)))
    parser.add_argument("--keep", help="work directory to keep (default: a temporary one)")
    args = parser.parse_args()
    soak = Soak(args)
    ok = False
    try:
        soak.start()
        soak.run_load()
        soak.settle()
        problems, incomplete, error_lines = soak.check()
        soak.report(incomplete, error_lines, soak.deliveries()[0])
        for problem in problems[:40]:
            log(f"FAILED: {problem}")
        ok = not problems
    except Failure as failure:
        log(f"FAILED: {failure}")
    finally:
        soak.stop()
        if ok and not args.keep:
            shutil.rmtree(soak.work, ignore_errors=True)
        elif not ok:
            log(f"logs kept in {soak.work}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
