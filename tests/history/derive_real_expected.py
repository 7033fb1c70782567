# Derives the expected values of real_sessions_test.cpp from the real session
# files, independently of korvel: python3 derive_real_expected.py DIR
# (first table: the scan; after the "// summary" line: the summary messages).
# Independent reading of the session files by korvel's reading rules: byte
# searches for the patterns, json.loads on the strings taken (a lone
# surrogate and each invalid UTF-8 byte as U+FFFD), queue operations passed
# over, lines over 16 MiB read as their first 16 MiB, 500 lines at most; a
# session has a working directory and a message.
import json, os, re, sys, datetime
D = sys.argv[1]
MAX_LINE = 16 << 20  # the line limit: a longer line counts as its first MAX_LINE bytes
def utf8_char(b, i):
    """Length of the valid, shortest-form UTF-8 sequence at b[i], or 0."""
    c = b[i]
    if c < 0x80: return 1
    if 0xC2 <= c <= 0xDF: n, lo, hi = 2, 0x80, 0xBF
    elif c == 0xE0: n, lo, hi = 3, 0xA0, 0xBF
    elif c == 0xED: n, lo, hi = 3, 0x80, 0x9F
    elif 0xE1 <= c <= 0xEF: n, lo, hi = 3, 0x80, 0xBF
    elif c == 0xF0: n, lo, hi = 4, 0x90, 0xBF
    elif 0xF1 <= c <= 0xF3: n, lo, hi = 4, 0x80, 0xBF
    elif c == 0xF4: n, lo, hi = 4, 0x80, 0x8F
    else: return 0
    if i + n > len(b) or not (lo <= b[i+1] <= hi): return 0
    if any(not (0x80 <= b[i+k] <= 0xBF) for k in range(2, n)): return 0
    return n
def decode_bytes(b):
    """UTF-8, each byte that does not begin a valid sequence read as U+FFFD."""
    out = []; i = 0
    while i < len(b):
        n = utf8_char(b, i)
        if n == 0: out.append('\ufffd'); i += 1
        else: out.append(b[i:i+n].decode('utf-8')); i += n
    return ''.join(out)
def find_str(line, prefix):
    i = line.find(prefix)
    if i < 0: return None
    d = line[i+len(prefix)-1:]
    j = 1
    while j < len(d):
        if d[j] == 0x5c: j += 2; continue
        if d[j] == 0x22: break
        j += 1
    else:
        return None
    try:
        v = json.loads(decode_bytes(d[:j+1]))
    except Exception:
        return None
    # a lone surrogate (json.loads pairs the escaped pairs) reads as U+FFFD
    return ''.join('\ufffd' if 0xD800 <= ord(ch) <= 0xDFFF else ch for ch in v)
def has_type(l): return b'"type":"' in l or b'"type": "' in l
def mt(l, n): n=n.encode(); return b'"type":"'+n+b'"' in l or b'"type": "'+n+b'"' in l
def ms(l, n): n=n.encode(); return b'"subtype":"'+n+b'"' in l or b'"subtype": "'+n+b'"' in l
RX = re.compile(r'^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(\.\d+)?(Z|[+-]\d\d:\d\d)$')
def parse_ts(s):
    m = RX.match(s)
    if not m: return None
    y,mo,d,h,mi,se = map(int, m.groups()[:6])
    try: base = datetime.datetime(y,mo,d,h,mi,se, tzinfo=datetime.timezone.utc)
    except ValueError: return None
    if h>23 or mi>59 or se>59: return None
    z = m.group(8); off = 0
    if z != 'Z':
        oh, om = int(z[1:3]), int(z[4:6])
        if oh>23 or om>59: return None
        off = (oh*3600+om*60)*(1 if z[0]=='+' else -1)
    frac = m.group(7) or ''
    ns = int((frac[1:]+'000000000')[:9]) if frac else 0
    secs = int(base.timestamp()) - off
    return (secs, ns, s)
def user_msg(l):
    v = find_str(l, b'"content":"')
    if v and not v.startswith(('<command','<system-reminder','[Request interrupted')): return v
    i = l.find(b'"type":"text"')
    if i < 0: return ''
    v = find_str(l[max(0,i-200):], b'"text":"')
    if v and not v.startswith('Base directory'): return v
    return ''
def trunc(s, n): return s if len(s) <= n else s[:n]+'...'
def scan(path):
    data = open(path,'rb').read()
    lines = data.split(b'\n')
    if data.endswith(b'\n'): lines = lines[:-1]
    cwd=''; st=None; en=None; cnt=0; first=''; ff=False; lc=0; title=''; away=''
    for l in lines:
        if l.endswith(b'\r'): l = l[:-1]
        l = l[:MAX_LINE]
        lc += 1
        if not has_type(l) or mt(l,'queue-operation'): continue
        if not cwd:
            v = find_str(l, b'"cwd":"')
            if v: cwd = v.replace('\\','/')
        v = find_str(l, b'"timestamp":"')
        if v is not None:
            t = parse_ts(v)
            if t:
                if st is None or t[:2] < st[:2]: st = t
                if en is None or t[:2] > en[:2]: en = t
        if mt(l,'custom-title'):
            v = find_str(l, b'"customTitle":"')
            if v is not None: title = v
        elif ms(l,'away_summary'):
            v = find_str(l, b'"content":"')
            if v is not None: away = v
        elif mt(l,'user'):
            if b'"tool_use_id"' in l or b'"isMeta":true' in l: continue
            cnt += 1
            if not ff:
                m = user_msg(l)
                if m: first = trunc(m, 80); ff = True
        elif mt(l,'assistant'): cnt += 1
        if lc > 500: break
    return dict(cwd=cwd, start=st[2] if st else '', end=en[2] if en else '', count=cnt, first=first, title=title, away=away)
def cstr(s):
    out = ''
    for ch in s:
        o = ord(ch)
        if ch == '"': out += '\\"'
        elif ch == '\\': out += '\\\\'
        elif ch == '\n': out += '\\n'
        elif ch == '\t': out += '\\t'
        elif ch == '\r': out += '\\r'
        elif o < 0x20: out += '\\x%02x""' % o
        else: out += ch
    return '"' + out + '"'
for name in sorted(os.listdir(D)):
    if not name.endswith('.jsonl'): continue
    r = scan(os.path.join(D, name))
    sid = name[:-6]
    if not r['cwd'] or r['count'] == 0:  # a session has a working directory and a message
        print('    {%s, false, %s, "", "", 0, "", ""},' % (cstr(sid), cstr(r['cwd']))); continue
    print('    {%s, true, %s, %s, %s, %d, %s, %s},' % (cstr(sid), cstr(r['cwd']), cstr(r['start']), cstr(r['end']), r['count'], cstr(r['first']), cstr(r['away'])))
print("// summary")
def summ(path):
    data = open(path,'rb').read()
    lines = data.split(b'\n')
    if data.endswith(b'\n'): lines = lines[:-1]
    msgs = []
    for l in lines:
        if len(msgs) >= 5: break
        if l.endswith(b'\r'): l = l[:-1]
        l = l[:MAX_LINE]
        if not (has_type(l) and mt(l,'user')): continue
        m = user_msg(l)
        # each message cut to 2,000 code points, marked
        if m: msgs.append('用户: ' + (m if len(m) <= 2000 else m[:2000] + '…[cut]'))
    return '\n'.join(msgs)
import hashlib
for name in sorted(os.listdir(D)):
    if not name.endswith('.jsonl'): continue
    s = summ(os.path.join(D, name)).encode()
    print('    {%s, %d, "%s"},' % (cstr(name[:-6]), s.count('用户: '.encode()) if s else 0, hashlib.sha256(s).hexdigest()))
