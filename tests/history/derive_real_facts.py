# Derives real_sessions_facts_expected.inc from the real session files,
# independently of korvel: python3 derive_real_facts.py DIR
# Each file is read whole (every line, split at line feeds, a carriage
# return before one dropped) by the rules the scanner applies to the lines
# it reads: a line holding a "type" key that is not a queue operation gives
# its "timestamp" (the latest of them is the last time); a user record
# that is neither a tool result nor meta, and an assistant record, is a
# message; a custom-title or away_summary record is neither.
import json, os, re, sys, datetime
D = sys.argv[1]
def has_type(l): return b'"type":"' in l or b'"type": "' in l
def is_type(l, n):
    n = n.encode()
    return b'"type":"' + n + b'"' in l or b'"type": "' + n + b'"' in l
def is_subtype(l, n):
    n = n.encode()
    return b'"subtype":"' + n + b'"' in l or b'"subtype": "' + n + b'"' in l
RX = re.compile(r'^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(\.\d+)?(Z|[+-]\d\d:\d\d)$')
def timestamp(l):
    for key in (b'"timestamp":"',):
        i = l.find(key)
        if i < 0: return None
        j = l.find(b'"', i + len(key))
        s = l[i + len(key):j].decode('ascii', 'replace')
        m = RX.match(s)
        if not m: return None
        y, mo, d, h, mi, se = map(int, m.groups()[:6])
        try: base = datetime.datetime(y, mo, d, h, mi, se, tzinfo=datetime.timezone.utc)
        except ValueError: return None
        z = m.group(8); off = 0
        if z != 'Z': off = (int(z[1:3]) * 3600 + int(z[4:6]) * 60) * (1 if z[0] == '+' else -1)
        frac = m.group(7) or ''
        ns = int((frac[1:] + '000000000')[:9]) if frac else 0
        return (int(base.timestamp()) - off, ns, s)
def facts(path):
    data = open(path, 'rb').read()
    lines = data.split(b'\n')
    if data.endswith(b'\n'): lines = lines[:-1]
    end = None; count = 0
    for l in lines:
        if l.endswith(b'\r'): l = l[:-1]
        if not has_type(l) or is_type(l, 'queue-operation'): continue
        t = timestamp(l)
        if t and (end is None or t[:2] > end[:2]): end = t
        if is_type(l, 'custom-title') or is_subtype(l, 'away_summary'): continue
        if is_type(l, 'user'):
            if b'"tool_use_id"' in l or b'"isMeta":true' in l: continue
            count += 1
        elif is_type(l, 'assistant'):
            count += 1
    return count, end[2] if end else ''
for name in sorted(os.listdir(D)):
    if not name.endswith('.jsonl'): continue
    count, end = facts(os.path.join(D, name))
    print('    {"%s", %d, "%s"},' % (name[:-6], count, end))
