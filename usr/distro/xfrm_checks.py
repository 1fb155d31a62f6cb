# The parts of usr/distro/xfrm.sh that need more than a shell: an SA's counters as
# "ip -s xfrm state get" shows them, and ESP packets replayed and forged through a raw socket.
import re
import socket
import subprocess
import sys


def state_text(addr, spi):
    return subprocess.run(['ip', '-s', 'xfrm', 'state', 'get', 'src', addr, 'dst', addr,
                           'proto', 'esp', 'spi', spi], capture_output=True, text=True).stdout


def counters(addr, spi):
    text = state_text(addr, spi)
    cur = re.search(r'lifetime current:\s*(\d+)\(bytes\), (\d+)\(packets\)', text)
    stats = re.search(r'stats:\s*replay-window (\d+) replay (\d+) failed (\d+)', text)
    if not cur or not stats:
        print('no counters in:')
        print(text)
        return None
    return {'bytes': int(cur.group(1)), 'packets': int(cur.group(2)),
            'window': int(stats.group(1)), 'replay': int(stats.group(2)),
            'failed': int(stats.group(3))}


def show_counters(addr, spi):
    c = counters(addr, spi)
    if c:
        print('packets %d bytes %s replay-window %d replay %d failed %d' % (
            c['packets'], 'moved' if c['bytes'] > 0 else 'still', c['window'], c['replay'],
            c['failed']))


# One ESP packet of the SA as received, caught by a raw socket while an echo passes.
def capture(addr, spi):
    fam = socket.AF_INET6 if ':' in addr else socket.AF_INET
    s = socket.socket(fam, socket.SOCK_RAW, 50)
    s.settimeout(5)
    ping = ['busybox', 'ping', '-c', '1'] + (['-6'] if fam == socket.AF_INET6 else []) + [addr]
    subprocess.run(ping, capture_output=True)
    while True:
        data = s.recv(4096)
        if fam == socket.AF_INET:
            data = data[(data[0] & 15) * 4:]
        if int.from_bytes(data[:4], 'big') == int(spi, 16):
            return s, fam, data


def forge(addr, spi):
    s, fam, esp = capture(addr, spi)
    dest = (addr, 0, 0, 0) if fam == socket.AF_INET6 else (addr, 0)
    s.sendto(esp, dest)
    c = counters(addr, spi)
    print('replayed: replay %d failed %d' % (c['replay'], c['failed']))
    forged = bytearray(esp)
    forged[4:8] = (1000).to_bytes(4, 'big')
    forged[-1] ^= 1
    s.sendto(bytes(forged), dest)
    c = counters(addr, spi)
    print('forged: replay %d failed %d' % (c['replay'], c['failed']))


if __name__ == '__main__':
    {'counters': show_counters, 'forge': forge}[sys.argv[1]](*sys.argv[2:])
