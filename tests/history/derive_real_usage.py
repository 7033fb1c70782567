# Derives real_sessions_usage_expected.inc from the real session files,
# independently of korvel: python3 derive_real_usage.py DIR
# Every line of each file is decoded as JSON. An assistant record whose
# message has a usage object counts, unless its model is "<synthetic>";
# its tokens: input_tokens, output_tokens, cache_read_input_tokens, and the
# cache writes split by cache_creation.ephemeral_1h_input_tokens (1-hour)
# and the rest of cache_creation_input_tokens or
# cache_creation.ephemeral_5m_input_tokens, the larger (5-minute). Records
# of one reply (the same message.id and requestId) count once, each figure
# the largest any of them gave; a record without both counts on its own.
# A value that is not a whole number leaves its record out and marks the
# file.
import json, os, sys
D = sys.argv[1]
KEYS = ('input_tokens', 'output_tokens', 'cache_creation_input_tokens', 'cache_read_input_tokens')

def whole(v):
    return isinstance(v, int) and not isinstance(v, bool) and 0 <= v <= 10**12

def count(path):
    replies, solo, odd = {}, [], False
    with open(path, 'rb') as f:
        for line in f:
            try:
                r = json.loads(line)
            except ValueError:
                continue
            if not isinstance(r, dict) or r.get('type') != 'assistant':
                continue
            m = r.get('message')
            if not isinstance(m, dict) or not isinstance(m.get('usage'), dict):
                continue
            if m.get('model') == '<synthetic>':
                continue
            u = m['usage']
            if not any(u.get(k) is not None for k in KEYS):
                continue
            vals = [u.get(k) or 0 for k in KEYS]
            cc = u.get('cache_creation') if isinstance(u.get('cache_creation'), dict) else {}
            s5, s1 = cc.get('ephemeral_5m_input_tokens'), cc.get('ephemeral_1h_input_tokens')
            if not all(whole(v) for v in vals) or not all(v is None or whole(v) for v in (s5, s1)):
                odd = True
                continue
            inp, out, cw, cr = vals
            if s5 is None and s1 is None:
                c5, c1 = cw, 0
            else:
                c1 = s1 or 0
                c5 = max(s5 or 0, cw - c1)
            t = (inp, out, c5, c1, cr)
            mid, rid = m.get('id'), r.get('requestId')
            if isinstance(mid, str) and mid and isinstance(rid, str) and rid:
                was = replies.get((mid, rid))
                replies[(mid, rid)] = t if was is None else tuple(max(a, b) for a, b in zip(was, t))
            else:
                solo.append(t)
    tot = [0] * 5
    for t in list(replies.values()) + solo:
        tot = [a + b for a, b in zip(tot, t)]
    return tot, odd

print('// Made by derive_real_usage.py from the real session files; do not edit.')
print('// file, input, output, cache write 5m, cache write 1h, cache read, uncounted')
for name in sorted(os.listdir(D)):
    if not name.endswith('.jsonl'):
        continue
    t, odd = count(os.path.join(D, name))
    print('{"%s", %d, %d, %d, %d, %d, %s},' % (name, *t, 'true' if odd else 'false'))
