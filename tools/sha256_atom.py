#!/usr/bin/env python3
# Writes src/hash/sha256_atom.inc: the assembly of the SHA-256 routine for
# the in-order Atoms (Bonnell, Saltwell), 32-bit x86 with SSSE3.
#
# The rounds are written here as dataflow, one instruction per step with
# the registers and memory words it reads and writes; a list scheduler then
# orders each block's steps for an in-order core that issues two
# instructions a cycle, at most one of them a memory access, a rotate or a
# vector shift or shuffle (port 0), the second never waiting on the first:
# each cycle it issues the ready steps that head the longest chains of
# latency to the block's end (stores and port 0's steps with a head start:
# STORE_LEAD, PORT0_LEAD). So the message schedule of later rounds, on
# the vector unit, fills the cycles where a round waits on its own chain,
# and the a-half of one round runs beside the e-half of the next. The
# registers are fixed here; the scheduler keeps every read before the next
# write of what it reads.
#
# Registers: the round keeps a, b, b xor c, e and f xor g in general
# registers, and two temporaries; c, d, f, g, h are read from two rings of
# four words on the stack, where each a and e is stored once and no word is
# read back in the round that stores it. The names rotate from round to
# round: nothing is moved to rename. The rings, W + K and the compression's
# state sit at the bottom of the frame, within an 8-bit displacement of
# %esp; the copy of K, read once a group, at its top.
#
# Usage: tools/sha256_atom.py > src/hash/sha256_atom.inc
#        tools/sha256_atom.py --check src/hash/sha256_atom.inc
import sys

MASK = 0xFFFFFFFF


def rotr(x, n):
    return ((x >> n) | (x << (32 - n))) & MASK


def small_sigma1(x):
    return rotr(x, 17) ^ rotr(x, 19) ^ (x >> 10)


# FIPS 180-2's round constants, read from the C++ header so that there is one
# table.
def round_constants():
    import os
    import re
    here = os.path.dirname(os.path.abspath(__file__))
    text = open(os.path.join(here, "..", "src", "hash", "sha256.h")).read()
    body = text[text.index("kRoundConstants[64]"):]
    body = body[:body.index("};")]
    k = [int(x, 16) for x in re.findall(r"0x[0-9a-f]{8}", body)]
    assert len(k) == 64
    return k


K = round_constants()
# The head starts over the chains' heights. A store goes out as soon as its
# word is ready, so that an out-of-order core (Silvermont), which keeps a
# load behind every store before it that may write its word, holds the
# loads after it briefly; a step for port 0, which is what the in-order core
# runs out of first, takes that port whenever it is free.
STORE_LEAD = 1
PORT0_LEAD = 2

PAD = [0x80000000, 0, 0, 0, 0, 0, 0, (64 + 32) * 8]


class Op:
    def __init__(self, text, reads=(), writes=(), port0=False, lat=1, cycles=1):
        self.text = text
        self.reads = set(reads)
        self.writes = set(writes)
        self.port0 = port0
        self.lat = lat
        self.cycles = cycles  # cycles it holds both ports (pshufb)
        self.stores = any(not w.startswith("%") for w in self.writes)


def schedule(ops):
    """Orders `ops` for the in-order dual-issue core described above: list
    scheduling, each cycle the ready steps that head the longest chains of
    latency to the end first."""
    n = len(ops)
    preds = [[] for _ in range(n)]  # (i, cycles after i's issue)
    last_write = {}
    reads_since = {}
    for j, o in enumerate(ops):
        for r in o.reads:
            if r in last_write:
                i = last_write[r]
                preds[j].append((i, ops[i].lat))
        for w in o.writes:
            for i in reads_since.get(w, ()):
                if i != j:
                    preds[j].append((i, 0))
            if w in last_write:
                preds[j].append((last_write[w], 1))
        for r in o.reads:
            reads_since.setdefault(r, []).append(j)
        for w in o.writes:
            last_write[w] = j
            reads_since[w] = []
    succs = [[] for _ in range(n)]
    for j in range(n):
        for i, lat in preds[j]:
            succs[i].append((j, lat))
    height = [0] * n
    for i in reversed(range(n)):
        height[i] = max([lat + height[j] for j, lat in succs[i]] + [ops[i].lat])
    priority = [height[i] + STORE_LEAD * o.stores + PORT0_LEAD * o.port0 for i, o in enumerate(ops)]
    waiting = [len(p) for p in preds]
    earliest = [0] * n
    ready = [i for i in range(n) if waiting[i] == 0]
    out = []
    cycle = 0
    while ready:
        issued = 0
        port0_used = False
        hold = 1
        now = []
        for i in sorted(ready, key=lambda i: (-priority[i], i)):
            if issued == 2 or earliest[i] > cycle:
                continue
            o = ops[i]
            if o.port0 and port0_used or o.cycles > 1 and issued > 0:
                continue
            now.append(i)
            issued += 1
            port0_used = port0_used or o.port0
            if o.cycles > 1:
                hold = o.cycles
                break
            # A step that waits on this one by 0 cycles may pair with it.
            for j, lat in succs[i]:
                if lat == 0:
                    waiting[j] -= 1
                    earliest[j] = max(earliest[j], cycle)
                    if waiting[j] == 0:
                        ready.append(j)
        for i in now:
            ready.remove(i)
            out.append(ops[i])
            for j, lat in succs[i]:
                if lat != 0:
                    waiting[j] -= 1
                    earliest[j] = max(earliest[j], cycle + lat)
                    if waiting[j] == 0:
                        ready.append(j)
        cycle += hold
    assert len(out) == n
    schedule.cycles = cycle
    return out


# --- the frame ------------------------------------------------------------------


class Frame:
    def __init__(self, layout):
        self.off = {}
        self.size_of = dict(layout)
        pos = 0
        for name, size in layout:
            self.off[name] = pos
            pos += size
        self.size = pos

    def __call__(self, name, disp=0):
        return f"{self.off[name] + disp}(%esp)"


def mem(frame, name, disp):
    """An operand and the memory word(s) it names for the scheduler."""
    return frame(name, disp), f"{name}+{disp}"


GPR = ["%eax", "%ebx", "%ecx", "%edx", "%esi", "%edi", "%ebp"]


def p0(text):
    """Whether an instruction takes port 0."""
    return "(" in text or text.split()[0] in (
        "rorl", "psrld", "pslld", "psrlq", "psllq", "palignr", "pshufd", "pslldq", "psrldq", "movsd", "pand",
        "punpcklqdq", "punpckldq", "movd")


def op(text, reads, writes, lat=1, cycles=1):
    return Op(text, reads, writes, p0(text), lat, cycles)


# --- one block -----------------------------------------------------------------------


def block_ops(f, ks, out, chain):
    """The steps of one block: the message schedule (in xmm0-3 on entry),
    the 64 rounds from the state at `ks`, the state plus `ks` to `out`.
    Rounds 0-15 read W + K from the ring (0-7 only, and 8-15 as constants,
    in a chain block)."""
    ops = []
    groups = {}
    xm = ["%xmm0", "%xmm1", "%xmm2", "%xmm3"]
    ring = f.size_of["WK"] // 16  # groups of W + K the frame holds

    def wk_store(g, src):
        t4, t5 = "%xmm4", "%xmm5"
        o = []
        o.append(op(f"movdqa {src}, {t4}", [src], [t4]))
        o.append(op(f"paddd {f('KC', 16 * g)}, {t4}", [t4, f"KC+{16 * g}"], [t4]))
        slot = f"WK+{16 * (g % ring)}"
        o.append(op(f"movdqa {t4}, {f('WK', 16 * (g % ring))}", [t4], [slot]))
        return o

    # W + K of the first rounds, from the block's words.
    first = 2 if chain else 4
    for g in range(first):
        ops += wk_store(g, xm[g])

    for g in range(4, 16):
        m0, m1, m2, m3 = xm[g & 3], xm[(g + 1) & 3], xm[(g + 2) & 3], xm[(g + 3) & 3]
        x4, x5 = "%xmm4", "%xmm5"
        o = []
        # sigma0 of W[t-15], read before W[t-16] is added to.
        if not (chain and g == 6):  # W9..W12 of a chain block are zero, and so is their sigma0
            o.append(op(f"movdqa {m1}, {x4}", [m1], [x4]))
            o.append(op(f"palignr $4, {m0}, {x4}", [m0, x4], [x4]))
            # ((x >> 11 ^ x) >> 4 ^ x) >> 3, then ^ x << 14 ^ x << 25.
            o.append(op(f"movdqa {x4}, {x5}", [x4], [x5]))
            o.append(op(f"psrld $11, {x5}", [x5], [x5]))
            o.append(op(f"pxor {x4}, {x5}", [x4, x5], [x5]))
            o.append(op(f"psrld $4, {x5}", [x5], [x5]))
            o.append(op(f"pxor {x4}, {x5}", [x4, x5], [x5]))
            o.append(op(f"psrld $3, {x5}", [x5], [x5]))
            o.append(op(f"pslld $14, {x4}", [x4], [x4]))
            o.append(op(f"pxor {x4}, {x5}", [x4, x5], [x5]))
            o.append(op(f"pslld $11, {x4}", [x4], [x4]))
            o.append(op(f"pxor {x4}, {x5}", [x4, x5], [x5]))
            o.append(op(f"paddd {x5}, {m0}", [x5, m0], [m0]))
        if not (chain and g == 4):  # ... and the W[t-7] terms of group 4
            o.append(op(f"movdqa {m3}, {x5}", [m3], [x5]))
            o.append(op(f"palignr $4, {m2}, {x5}", [m2, x5], [x5]))
            o.append(op(f"paddd {x5}, {m0}", [x5, m0], [m0]))
        if chain and g == 4:
            # sigma1 of W14 = 0 and W15 = 768
            o.append(op(f"paddd {f('G4', 0)}, {m0}", [m0, "G4+0"], [m0]))
        else:
            o += sigma1_half(m3, m0, 0xFA, low=True)
        o += sigma1_half(m0, m0, 0x50, low=False)
        o += wk_store(g, m0)
        groups[g] = o

    # The rounds. A chain block's round 0 depends on the key state but for
    # W0: what it adds to W0 + K0 to make the new a and e, and the b ^ c and
    # f ^ g of round 1, are computed once a call (`ks`X, see chain_function),
    # and its rounds start at 1.
    A, B, BC, E, FG, X, T = GPR
    start = 1 if chain else 0
    rounds = {}
    for t in range(start, 64):
        r = []

        def a_loc(i):
            return mem(f, "AS", 4 * (i & 3)) if i >= start - 1 else mem(f, ks, -4 * i)

        def e_loc(i):
            return mem(f, "ES", 4 * (i & 3)) if i >= start else mem(f, ks, 16 - 4 * i)

        if t == start and chain:
            x = ks + "X"
            r.append(op(f"movl {f(x, 0)}, {A}", [f"{x}+0"], [A]))
            r.append(op(f"addl {f('WK', 0)}, {A}", [A, "WK+0"], [A]))
            r.append(op(f"movl {f(ks, 0)}, {B}", [f"{ks}+0"], [B]))
            r.append(op(f"movl {f(x, 8)}, {BC}", [f"{x}+8"], [BC]))
            r.append(op(f"movl {f(x, 4)}, {E}", [f"{x}+4"], [E]))
            r.append(op(f"addl {f('WK', 0)}, {E}", [E, "WK+0"], [E]))
            r.append(op(f"movl {f(x, 12)}, {FG}", [f"{x}+12"], [FG]))
        elif t == start:
            r.append(op(f"movl {f(ks, 0)}, {A}", [f"{ks}+0"], [A]))
            r.append(op(f"movl {f(ks, 4)}, {B}", [f"{ks}+4"], [B]))
            r.append(op(f"movl {B}, {BC}", [B], [BC]))
            r.append(op(f"xorl {f(ks, 8)}, {BC}", [BC, f"{ks}+8"], [BC]))
            r.append(op(f"movl {f(ks, 16)}, {E}", [f"{ks}+16"], [E]))
            r.append(op(f"movl {f(ks, 20)}, {FG}", [f"{ks}+20"], [FG]))
            r.append(op(f"xorl {f(ks, 24)}, {FG}", [FG, f"{ks}+24"], [FG]))
        fo, fn = e_loc(t - 1)
        go, gn = e_loc(t - 2)
        ho, hn = e_loc(t - 3)
        do, dn = a_loc(t - 3)
        bo, bn = a_loc(t - 1)
        eo, en = e_loc(t)
        # Sigma1(e), nested: ((e ror 14 ^ e) ror 5 ^ e) ror 6.
        r.append(op(f"movl {E}, {T}", [E], [T]))
        r.append(op(f"rorl $14, {T}", [T], [T]))
        r.append(op(f"xorl {E}, {T}", [E, T], [T]))
        r.append(op(f"rorl $5, {T}", [T], [T]))
        r.append(op(f"xorl {E}, {T}", [E, T], [T]))
        r.append(op(f"rorl $6, {T}", [T], [T]))
        # Ch(e, f, g) = ((f ^ g) & e) ^ g, then + h + W + K.
        r.append(op(f"andl {E}, {FG}", [E, FG], [FG]))
        r.append(op(f"xorl {go}, {FG}", [FG, gn], [FG]))
        r.append(op(f"addl {ho}, {FG}", [FG, hn], [FG]))
        if chain and 8 <= t < 16:
            # W + K a constant: added with Sigma1 in one step, off port 0.
            r.append(op(f"leal {(K[t] + PAD[t - 8]) & MASK:#x}({FG},{T}), {FG}", [T, FG], [FG]))
        else:
            wo, wn = mem(f, "WK", 16 * ((t >> 2) % ring) + 4 * (t & 3))
            wn = f"WK+{16 * ((t >> 2) % ring)}"
            r.append(op(f"addl {wo}, {FG}", [FG, wn], [FG]))
            r.append(op(f"addl {T}, {FG}", [T, FG], [FG]))  # t1
        # e to its slot, read as f, g and h in the next three rounds; then,
        # in its register, e xor f: the next round's f xor g. The last
        # round's e stays in its register, where the block's end reads it.
        if t < 63:
            r.append(op(f"movl {E}, {eo}", [E], [en]))
            r.append(op(f"xorl {fo}, {E}", [E, fn], [E]))
        # Maj(a, b, c) = ((a ^ b) & (b ^ c)) ^ b, the last ^ b taken as
        # ^ a ^ (a ^ b), so that b is neither kept nor read back from the
        # slot it has just gone to (read as d two rounds on). a ^ b is the
        # next b ^ c.
        r.append(op(f"movl {B}, {bo}", [B], [bn]))
        r.append(op(f"xorl {A}, {B}", [A, B], [B]))
        r.append(op(f"andl {B}, {BC}", [B, BC], [BC]))
        r.append(op(f"xorl {A}, {BC}", [A, BC], [BC]))
        r.append(op(f"xorl {B}, {BC}", [B, BC], [BC]))
        r.append(op(f"addl {FG}, {BC}", [FG, BC], [BC]))
        # The new e = d + t1, where t1 was.
        r.append(op(f"addl {do}, {FG}", [FG, dn], [FG]))
        # Sigma0(a), nested: ((a ror 9 ^ a) ror 11 ^ a) ror 2, in the
        # register that held it the round before.
        r.append(op(f"movl {A}, {X}", [A], [X]))
        r.append(op(f"rorl $9, {X}", [X], [X]))
        r.append(op(f"xorl {A}, {X}", [A, X], [X]))
        r.append(op(f"rorl $11, {X}", [X], [X]))
        r.append(op(f"xorl {A}, {X}", [A, X], [X]))
        r.append(op(f"rorl $2, {X}", [X], [X]))
        r.append(op(f"addl {X}, {BC}", [X, BC], [BC]))  # the new a
        rounds[t] = r
        A, B, BC, E, FG = BC, A, B, FG, E

    # The rounds in order, each group of the schedule up to four groups
    # before the rounds that read it, and after those that read the group it
    # replaces in the ring.
    lead = min(4, ring - 1)
    for t in range(64):
        if t % 4 == 0 and t // 4 + lead in groups:
            ops += groups[t // 4 + lead]
        ops += rounds.get(t, [])

    # The state plus the start. a, b, e and f are in registers; c and d, g
    # and h in the rings, as the last rounds stored them (d at AS+4, c at
    # AS+8, h at ES+4, g at ES+8). Each word is read as it was
    # stored, 32 bits: a wider load of narrower stores is not forwarded.
    words = [A, B, mem(f, "AS", 8), mem(f, "AS", 4), E, FG, mem(f, "ES", 8), mem(f, "ES", 4)]
    if isinstance(out, tuple):
        # To `out`, two xmm registers, built with the schedule's registers
        # that the block no longer reads.
        spare = ["%xmm2", "%xmm3", "%xmm4", "%xmm5"]
        for half in (0, 1):
            dst, lo, hi = out[half], spare[2 * half], spare[2 * half + 1]
            quad = words[4 * half:4 * half + 4]
            # [w0, w1] in dst, [w2, w3] in lo; hi is the scratch.
            for x, w in ((dst, quad[0]), (hi, quad[1])):
                src, name = (w, w) if isinstance(w, str) else w
                ops.append(op(f"movd {src}, {x}", [name], [x]))
            ops.append(op(f"punpckldq {hi}, {dst}", [hi, dst], [dst]))
            for x, w in ((lo, quad[2]), (hi, quad[3])):
                src, name = w
                ops.append(op(f"movd {src}, {x}", [name], [x]))
            ops.append(op(f"punpckldq {hi}, {lo}", [hi, lo], [lo]))
            ops.append(op(f"punpcklqdq {lo}, {dst}", [lo, dst], [dst]))
            ks_words = [f"{ks}+{16 * half + 4 * i}" for i in range(4)]
            ops.append(op(f"paddd {f(ks, 16 * half)}, {dst}", [dst] + ks_words, [dst]))
    else:
        # The next block's words (this one's again after the last, see
        # compress_function) into xmm0-3, which the rounds left, before the
        # state's stores: a load after a store waits for it on a core that
        # cannot tell that they do not overlap.
        ops.append(op(f"movl {f('PRE')}, {BC}", ["PRE"], [BC]))
        for i in range(4):
            ops.append(op(f"movdqu {16 * i}({BC}), %xmm{i}", [BC], [f"%xmm{i}", "PRELOAD"]))
            ops.append(op(f"pshufb %xmm7, %xmm{i}", [f"%xmm{i}", "%xmm7"], [f"%xmm{i}"], cycles=3))
        # Added into the state words in memory, where the next block reads
        # them, through the two temporaries.
        for i, w in enumerate(words):
            slot = f"{out}+{4 * i}"
            if isinstance(w, str):
                ops.append(op(f"addl {w}, {f(out, 4 * i)}", [w, slot, "PRELOAD"], [slot]))
            else:
                tmp = (X, T)[i & 1]
                ops.append(op(f"movl {w[0]}, {tmp}", [w[1], "PRELOAD"], [tmp]))
                ops.append(op(f"addl {tmp}, {f(out, 4 * i)}", [tmp, slot], [slot]))
    return ops


def sigma1_half(src, dst, sel, low):
    """Adds sigma1 of two words of `src` (lanes 2, 3 or 0, 1, doubled by the
    shuffle `sel`) into lanes 0, 1 (`low`) or 2, 3 of `dst`."""
    x4, x5 = "%xmm4", "%xmm5"
    o = [
        op(f"pshufd ${sel:#x}, {src}, {x4}", [src], [x4]),
        op(f"movdqa {x4}, {x5}", [x4], [x5]),
        op(f"psrld $10, {x5}", [x5], [x5]),
        op(f"psrlq $17, {x4}", [x4], [x4]),
        op(f"pxor {x4}, {x5}", [x4, x5], [x5]),
        op(f"psrlq $2, {x4}", [x4], [x4]),
        op(f"pxor {x4}, {x5}", [x4, x5], [x5]),
        op(f"pshufd $0x08, {x5}, {x5}", [x5], [x5]),
    ]
    if low:
        o.append(op(f"movq {x5}, {x5}", [x5], [x5]))
    else:
        o.append(op(f"pslldq $8, {x5}", [x5], [x5]))
    o.append(op(f"paddd {x5}, {dst}", [x5, dst], [dst]))
    return o


# --- the functions ---------------------------------------------------------------------


def prologue(f, name, args):
    """Saves the callee-saved registers, makes the aligned frame `f`, and
    copies the stack arguments to the frame slots named in `args` (the last,
    K0..K63, is copied into the frame's KC)."""
    L = [".text", ".p2align 4", f".globl {name}", f".hidden {name}", f".type {name}, @function", f"{name}:",
         "pushl %ebp", "pushl %ebx", "pushl %esi", "pushl %edi", "movl %esp, %ebp", f"subl ${f.size}, %esp",
         "andl $-16, %esp", f"movl %ebp, {f('SAVED')}"]
    for i, slot in enumerate(args):
        L += [f"movl {20 + 4 * i}(%ebp), %eax", f"movl %eax, {f(slot)}"]
    L += [f"movl {20 + 4 * len(args)}(%ebp), %edi"]
    for i in range(16):
        L += [f"movdqu {16 * i}(%edi), %xmm0", f"movdqa %xmm0, {f('KC', 16 * i)}"]
    return L


def epilogue(f, name):
    return [f"movl {f('SAVED')}, %esp", "popl %edi", "popl %esi", "popl %ebx", "popl %ebp", "ret",
            f".size {name}, .-{name}"]


def chain_function():
    # What every round reads and writes first, within the 127 bytes that an
    # 8-bit displacement reaches: the rings and W + K, five groups.
    f = Frame([("AS", 16), ("ES", 16), ("WK", 80), ("PAD", 32), ("G4", 16), ("KINX", 16), ("KOUTX", 16),
               ("KIN", 32), ("KOUT", 32), ("SAVED", 4), ("CPTR", 4), ("N", 4), ("_", 4), ("KC", 256)])
    name = "zemkm_sha256_atom_chain"
    # Arguments: the chain, the step count, K0..K63.
    L = prologue(f, name, ["CPTR", "N"])
    L += [f"movl {f('CPTR')}, %esi"]
    L += ["movl 0(%esi), %eax"]
    for i, dst in enumerate(["KIN", "KIN", "KOUT", "KOUT"]):
        L += [f"movdqu {16 * i}(%eax), %xmm0", f"movdqa %xmm0, {f(dst, 16 * (i & 1))}"]
    # Round 0 of each key state but for W0 + K0: with p = h + Sigma1(e) +
    # Ch(e, f, g), its new e is (d + p) + W0 + K0 and its new a is
    # (p + Sigma0(a) + Maj(a, b, c)) + W0 + K0; round 1's b ^ c is a ^ b and
    # its f ^ g is e ^ f. Plain code, run once a call.
    for ks in ("KIN", "KOUT"):
        x = ks + "X"
        L += [f"movl {f(ks, 16)}, %eax", "movl %eax, %ecx", "rorl $14, %ecx", "xorl %eax, %ecx", "rorl $5, %ecx",
              "xorl %eax, %ecx", "rorl $6, %ecx",
              f"movl {f(ks, 20)}, %edx", f"xorl {f(ks, 24)}, %edx", "andl %eax, %edx", f"xorl {f(ks, 24)}, %edx",
              "addl %edx, %ecx", f"addl {f(ks, 28)}, %ecx",
              f"xorl {f(ks, 20)}, %eax", f"movl %eax, {f(x, 12)}",
              f"movl {f(ks, 12)}, %edx", "addl %ecx, %edx", f"movl %edx, {f(x, 4)}",
              f"movl {f(ks, 0)}, %eax", "movl %eax, %edx", "rorl $9, %edx", "xorl %eax, %edx", "rorl $11, %edx",
              "xorl %eax, %edx", "rorl $2, %edx", "addl %edx, %ecx",
              f"movl {f(ks, 4)}, %edx", "movl %eax, %esi", "xorl %edx, %esi", f"movl %esi, {f(x, 8)}",
              f"movl {f(ks, 8)}, %edi", "xorl %edx, %edi", "andl %esi, %edi", "xorl %edx, %edi",
              "addl %edi, %ecx", f"movl %ecx, {f(x, 0)}"]
    L += [f"movl {f('CPTR')}, %esi"]
    for i, w in enumerate(PAD):
        L += [f"movl ${w:#x}, {f('PAD', 4 * i)}"]
    for i, w in enumerate([small_sigma1(PAD[6]), small_sigma1(PAD[7]), 0, 0]):
        L += [f"movl ${w:#x}, {f('G4', 4 * i)}"]
    # U in xmm0 and xmm1, where each block leaves its digest; T in xmm6 and
    # xmm7, which the blocks do not touch.
    L += ["movl 4(%esi), %eax", "movdqu (%eax), %xmm0", "movdqu 16(%eax), %xmm1", "movl 8(%esi), %eax",
          "movdqu (%eax), %xmm6", "movdqu 16(%eax), %xmm7"]
    L += [f"cmpl $0, {f('N')}", "je 2f", ".p2align 4", "1:"]
    for ks in ("KIN", "KOUT"):
        L += [f"movdqa {f('PAD')}, %xmm2", f"movdqa {f('PAD', 16)}, %xmm3"]
        L += [o.text for o in schedule(block_ops(f, ks, ("%xmm0", "%xmm1"), chain=True))]
    L += ["pxor %xmm0, %xmm6", "pxor %xmm1, %xmm7"]
    L += [f"decl {f('N')}", "jne 1b", "2:"]
    L += [f"movl {f('CPTR')}, %esi", "movl 4(%esi), %eax", "movdqu %xmm0, (%eax)", "movdqu %xmm1, 16(%eax)",
          "movl 8(%esi), %eax", "movdqu %xmm6, (%eax)", "movdqu %xmm7, 16(%eax)"]
    return L + epilogue(f, name), f.size


def compress_function():
    # The rings, W + K in a ring of four groups and the state first, within
    # the reach of an 8-bit displacement.
    f = Frame([("AS", 16), ("ES", 16), ("WK", 64), ("ST", 32), ("SWAP", 16), ("SAVED", 4), ("STATE", 4),
               ("DATA", 4), ("N", 4), ("WIN", 4), ("PRE", 4), ("LAST", 4), ("_", 4), ("KC", 256)])
    name = "zemkm_sha256_atom_compress"
    # Arguments: the state, the blocks, their count, the window, K0..K63.
    L = prologue(f, name, ["STATE", "DATA", "N", "WIN"])
    L += [f"movl {f('STATE')}, %esi"]
    L += ["movdqu (%esi), %xmm0", "movdqu 16(%esi), %xmm1", f"movdqa %xmm0, {f('ST')}",
          f"movdqa %xmm1, {f('ST', 16)}"]
    for i, w in enumerate([0x00010203, 0x04050607, 0x08090a0b, 0x0c0d0e0f]):
        L += [f"movl ${w:#x}, {f('SWAP', 4 * i)}"]
    L += [f"movdqa {f('SWAP')}, %xmm7", f"cmpl $0, {f('N')}", "je 2f"]
    # Each block loads the next one's words (PRE), and the last block its
    # own again: PRE is the next block's address up to the last's (LAST).
    L += [f"movl {f('DATA')}, %eax", f"movl {f('N')}, %ecx", "shll $6, %ecx", "leal -64(%eax,%ecx), %ecx",
          f"movl %ecx, {f('LAST')}", "leal 64(%eax), %edx", "cmpl %ecx, %edx", "cmova %ecx, %edx",
          f"movl %edx, {f('PRE')}"]
    for i in range(4):
        L += [f"movdqu {16 * i}(%eax), %xmm{i}", f"pshufb %xmm7, %xmm{i}"]
    L += [".p2align 4", "1:"]
    L += [o.text for o in schedule(block_ops(f, "ST", "ST", chain=False))]
    L += [f"movl {f('PRE')}, %eax", "addl $64, %eax", f"cmpl {f('LAST')}, %eax", f"cmova {f('LAST')}, %eax",
          f"movl %eax, {f('PRE')}", f"decl {f('N')}", "jne 1b"]
    # The window, W48..W63 of the last block: W + K in the ring less K.
    L += [f"movl {f('WIN')}, %eax"]
    for i in range(4):
        L += [f"movdqa {f('WK', 16 * i)}, %xmm0", f"psubd {f('KC', 16 * (12 + i))}, %xmm0",
              f"movdqu %xmm0, {16 * i}(%eax)"]
    # The state.
    L += ["2:", f"movl {f('STATE')}, %esi"]
    for i in range(8):
        L += [f"movl {f('ST', 4 * i)}, %eax", f"movl %eax, {4 * i}(%esi)"]
    return L + epilogue(f, name), f.size


def generate():
    chain, chain_frame = chain_function()
    comp, comp_frame = compress_function()
    out = ["// Generated by tools/sha256_atom.py; edit that, not this.\n",
           f"// Frames: chain {chain_frame} bytes, compression {comp_frame} bytes, each\n",
           "// below the 16 bytes of saved registers and up to 12 of alignment.\n"]
    for line in chain + comp:
        if line.endswith(":") or line.startswith("."):
            out.append(f'"{line}\\n"\n')
        else:
            out.append(f'"\\t{line}\\n"\n')
    return "".join(out)


def main():
    text = generate()
    if len(sys.argv) == 3 and sys.argv[1] == "--check":
        if open(sys.argv[2]).read() != text:
            sys.exit(f"{sys.argv[2]} is not what tools/sha256_atom.py writes: run it again")
        return
    sys.stdout.write(text)


if __name__ == "__main__":
    main()
