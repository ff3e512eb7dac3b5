"""python -m varnel_emulator: run the emulator in the foreground."""
import argparse
import asyncio
import signal

from .faults import JOIN_MODES, Faults, HttpFault
from .server import DEFAULT_KEY, Server
from .users import DEMO_USERS


def _http_fault(text: str) -> HttpFault:
    prefix, sep, status = text.rpartition("=")
    try:
        return HttpFault(prefix, int(status))
    except ValueError as e:
        raise argparse.ArgumentTypeError(f"expected PREFIX=STATUS (429 or 5xx): {e}") from None


def parse_args(argv=None) -> argparse.Namespace:
    p = argparse.ArgumentParser(prog="python -m varnel_emulator",
                                description="Local stand-in for the Varnel service (loopback only).")
    p.add_argument("--port", type=int, default=0, help="port to listen on (0: any free port)")
    p.add_argument("--db", help="SQLite file to keep state in (default: a temporary one)")
    p.add_argument("--key", default=DEFAULT_KEY, help="publishable key clients must present")
    p.add_argument("--token-lifetime", type=int, default=3600, metavar="SECONDS")
    p.add_argument("--concurrency", type=int, default=2, help="executions run at once")
    f = p.add_argument_group("faults")
    f.add_argument("--exec-delay", type=float, default=0.0, metavar="SECONDS",
                   help="wait before running each execution")
    f.add_argument("--fail-executions", metavar="TEXT", help="fail every execution with TEXT")
    f.add_argument("--refuse-realtime", action="store_true", help="answer websocket upgrades with 503")
    f.add_argument("--drop-realtime-after", type=float, metavar="SECONDS",
                   help="close each realtime socket with 1011 after SECONDS")
    f.add_argument("--realtime-join", choices=JOIN_MODES, default="ok",
                   help="answer joins normally, with an error, or not at all")
    f.add_argument("--http-error", type=_http_fault, action="append", default=[],
                   metavar="PREFIX=STATUS", help="answer requests under PREFIX with STATUS (repeatable)")
    return p.parse_args(argv)


def faults_from(args: argparse.Namespace) -> Faults:
    faults = Faults()
    faults.update({
        "token_lifetime": args.token_lifetime, "exec_delay": args.exec_delay,
        "fail_executions": args.fail_executions, "refuse_realtime": args.refuse_realtime,
        "drop_realtime_after": args.drop_realtime_after, "realtime_join": args.realtime_join,
        "http_errors": args.http_error,
    })
    return faults


async def _main(args: argparse.Namespace) -> None:
    server = Server(port=args.port, db=args.db, key=args.key, faults=faults_from(args),
                    concurrency=args.concurrency)
    url = await server.start()
    try:
        # The credentials below belong to built-in demo accounts of this local emulator.
        print(f"Base URL (Supabase project and REST API): {url}")
        print(f"Publishable key: {server.key}")
        for label, user in zip(("Demo user", "Second user"), DEMO_USERS):
            print(f"{label}: {user.email} / {user.password}")
        print(f"Admin: GET/POST {url}/admin/faults, GET {url}/admin/commits?id=ROW_ID", flush=True)
        stop = asyncio.Event()
        asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, stop.set)
        await stop.wait()
    finally:
        await server.stop()


def main(argv=None) -> None:
    args = parse_args(argv)
    try:
        asyncio.run(_main(args))
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
