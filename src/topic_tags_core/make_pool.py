#!/usr/bin/env python3
# Writes pool.inc: the topic example pool, one "topic<TAB>sentence" line per
# example, 664 per topic in topic order. Sentences come from templates and
# word lists; the first line of each topic is its telling example.
import itertools, random

N = 664
T = {}

T["brek-app"] = ("the right click menu on a session is missing rename", [
    ("the {w} in the {p} is {b}", dict(w=["sidebar", "session list", "terminal pane", "chat view", "composer", "command palette", "voice pill", "status chip", "header bar", "footer bar", "goal card", "project outline", "machines strip", "overview mode", "preview window", "notes view"],
                                     p=["app", "main window", "brek window", "workspace"],
                                     b=["broken", "too slow", "misaligned", "flickering", "not updating", "cut off", "blank after restart", "in the wrong place"])),
    ("can brek {a} when {c}", dict(a=["show a badge", "play a sound", "open the chat", "scroll to the latest turn", "fold the tool calls", "paste the message", "keep the pane focused", "remember the split"],
                                   c=["an agent finishes", "a goal is accepted", "the manager answers", "a session goes idle", "a delivery fails", "I switch projects", "the hub Mac changes", "a note is saved"])),
    ("the {x} shortcut in brek {y}", dict(x=["leader key", "back navigation", "command palette", "quick capture", "escape close", "new session", "dictation", "split pane"],
                                          y=["does nothing", "opens the wrong view", "conflicts with tmux", "fires twice", "needs a second press", "stopped working after the update"])),
    ("make the {t} {u} in the terminal app", dict(t=["font", "cursor", "selection colour", "scrollback", "theme", "link underline", "paste confirmation", "search bar"],
                                                   u=["bigger", "easier to see", "match the chat", "follow the system theme", "configurable", "less noisy"])),
])
T["ml-models"] = ("the classifier overfits to the training phrasing", [
    ("the {m} {v} on the {d}", dict(m=["classifier", "embedding model", "language model", "reranker", "speech recogniser", "tokenizer", "fine tuned checkpoint", "distilled student"],
                                   v=["overfits", "underfits", "drifts", "collapses", "hallucinates", "scores poorly", "loses recall", "gets confused"],
                                   d=["validation split", "held out set", "long prompts", "noisy transcripts", "new domain data", "short queries", "benchmark", "eval suite"])),
    ("try {a} to fix the {l}", dict(a=["a lower learning rate", "more warmup steps", "label smoothing", "dropout", "a bigger batch", "early stopping", "mixed precision", "gradient clipping", "weight decay", "data augmentation"],
                                   l=["loss spikes", "training instability", "slow convergence", "exploding gradients", "bad calibration", "class imbalance"])),
    ("quantize the {m} to {q} and compare {r}", dict(m=["encoder", "chat model", "vision model", "embedding model", "whisper model"],
                                                      q=["int8", "int4", "fp16", "bf16"],
                                                      r=["latency", "accuracy", "perplexity", "recall at ten", "memory use"])),
    ("the {k} of the model needs {n}", dict(k=["context window", "attention layer", "prompt template", "training set", "loss function", "eval harness", "inference server"],
                                             n=["more examples", "a rethink", "better labels", "a second pass", "cleaning", "fewer parameters"])),
])
T["servers"] = ("the dns hasn't propagated yet", [
    ("the {s} on the {h} is {b}", dict(s=["nginx config", "postgres replica", "redis cache", "load balancer", "tls certificate", "cron job", "systemd unit", "docker container", "firewall rule", "backup job"],
                                       h=["staging box", "production server", "vps", "build machine", "database host", "edge node", "kubernetes cluster", "dev box"],
                                       b=["down", "out of disk", "timing out", "restarting in a loop", "misconfigured", "expired", "unreachable", "leaking memory"])),
    ("{a} the {t} before the {e}", dict(a=["restart", "redeploy", "patch", "scale up", "roll back", "drain", "snapshot", "rotate"],
                                        t=["api servers", "workers", "ingress", "database", "queue", "certificates", "ssh keys", "dns records"],
                                        e=["release", "migration", "traffic spike", "maintenance window", "weekend", "audit"])),
    ("why is the {p} port {q}", dict(p=["ssh", "https", "database", "metrics", "websocket", "smtp"],
                                    q=["closed", "refusing connections", "slow to answer", "open to the world", "blocked by the host"])),
])
T["career"] = ("I have a job interview with the startup on thursday", [
    ("the {s} interview for the {r} job is {w}", dict(s=["phone screen", "system design", "coding", "behavioural", "final round", "take home", "panel", "culture fit"],
                                                       r=["backend", "frontend", "platform", "data", "security", "mobile", "ml", "devops"],
                                                       w=["on thursday", "next week", "tomorrow morning", "after lunch", "rescheduled", "going badly"])),
    ("should I {a} {b}", dict(a=["take the offer", "ask for more equity", "go freelance", "switch to management", "stay another year", "accept the counter offer", "move abroad for work", "go back to school"],
                              b=["before the bonus", "this spring", "after the review", "or wait", "at this company", "given the market", "with a family to support", "now"])),
    ("{a} for the {r} role at {c}", dict(a=["prepare", "apply", "negotiate the offer", "ask for a referral", "write a cover letter", "practice the interview", "follow up"],
                                        r=["senior engineer", "staff engineer", "team lead", "product manager", "research scientist", "consultant", "founding engineer", "architect"],
                                        c=["the startup", "the big firm", "the agency", "the university lab", "the bank", "the studio", "a remote company"])),
    ("my {x} wants to talk about {y}", dict(x=["manager", "mentor", "recruiter", "skip level", "co founder", "former boss"],
                                            y=["a promotion", "my performance review", "a raise", "my next role", "changing teams", "leaving the company", "my career goals"])),
    ("update my {d} with the {e}", dict(d=["resume", "cv", "linkedin profile", "portfolio", "bio"],
                                         e=["new title", "latest project", "conference talk", "certification", "open source work", "management experience"])),
])
T["family"] = ("my family group chat is planning the holidays", [
    ("{w} wants to {a} this {t}", dict(w=["my mom", "my dad", "my sister", "my brother", "grandma", "my wife", "my husband", "my daughter", "my son", "our cousin"],
                                       a=["visit us", "plan a birthday party", "go camping", "call everyone", "host dinner", "book the flights", "see the grandkids", "move closer"],
                                       t=["weekend", "summer", "christmas", "month", "easter", "holiday"])),
    ("{w} is {s} {t}", dict(w=["my mom", "my dad", "my sister", "my brother", "grandma", "grandpa", "my aunt", "my uncle", "the baby", "my partner"],
                             s=["coming to stay", "feeling lonely", "moving house", "starting school", "turning sixty", "getting married", "visiting from abroad", "recovering at home"],
                             t=["this week", "next month", "for the holidays", "again", "soon"])),
    ("remind me about {x}", dict(x=["the kids' school play", "the parent teacher meeting", "my niece's recital", "the family reunion", "picking up the children", "grandpa's anniversary", "the wedding rsvp", "mom's birthday gift", "the babysitter on friday", "the family photo shoot"])),
    ("the {k} need {n}", dict(k=["kids", "twins", "children", "grandparents", "in laws"],
                              n=["new shoes", "a ride to practice", "help with homework", "a doctor visit booked", "their passports renewed", "a plan for the summer"])),
])
T["money"] = ("the contractor's invoice is missing the tax id", [
    ("{a} the {d} for {m}", dict(a=["pay", "check", "file", "dispute", "categorise", "send", "approve", "refund"],
                                 d=["invoice", "credit card bill", "tax return", "rent", "insurance premium", "utility bill", "expense report", "mortgage payment"],
                                 m=["january", "last quarter", "the contractor", "the landlord", "the accountant", "this month", "the old apartment"])),
    ("the {b} {v} {w}", dict(b=["budget", "bank statement", "tax bill", "salary", "invoice total", "credit card limit", "savings rate", "stock portfolio", "pension"],
                             v=["looks wrong", "went up", "dropped", "is due", "needs checking", "is overdrawn", "was charged twice"],
                             w=["this month", "again", "since january", "after the transfer", "for the business", "on the joint account"])),
    ("how much did we spend on {x}", dict(x=["cloud hosting", "groceries", "subscriptions", "travel", "software licences", "the renovation", "dining out", "the car", "marketing", "freelancers"])),
    ("move {n} dollars to the {a} account", dict(n=["five hundred", "two thousand", "a thousand", "ten thousand", "three hundred"],
                                                  a=["savings", "brokerage", "retirement", "emergency", "joint", "business"])),
])
T["health"] = ("Flu vaccination received today.", [
    ("{a} my {x} {t}", dict(a=["book", "move", "cancel", "confirm", "prepare for"],
                            x=["dentist appointment", "blood test", "physio session", "eye exam", "checkup", "therapy session", "vaccination", "skin check"],
                            t=["next week", "on monday", "for tomorrow", "this afternoon", "after the trip"])),
    ("I {f} {s} since {w}", dict(f=["have had", "keep getting", "noticed", "still feel"],
                                 s=["a headache", "back pain", "a sore throat", "trouble sleeping", "a cough", "a fever", "knee pain", "low energy"],
                                 w=["yesterday", "the weekend", "last week", "the flight", "monday"])),
    ("the {d} said my {m} {r}", dict(d=["doctor", "nurse", "physio", "dentist", "specialist", "pharmacist", "therapist"],
                                     m=["cholesterol", "blood pressure", "iron level", "vitamin d", "heart rate", "blood sugar", "thyroid", "sleep pattern"],
                                     r=["is too high", "looks fine now", "needs a follow up", "improved", "is borderline", "should be retested"])),
    ("log {n} for today", dict(n=["ten thousand steps", "eight hours of sleep", "a five km run", "my blood pressure", "my weight", "two liters of water", "the new medication", "a yoga session"])),
])
T["none"] = ("louder please", [
    ("{a} {b}", dict(a=["ok", "thanks", "sure", "yes", "no", "great", "hmm", "right", "cool", "alright", "fine", "nice"],
                     b=["please", "go on", "sounds good", "got it", "that works", "whatever", "I see", "no worries", "perfect", "not now", "maybe later"])),
    ("{a} {b} {c}", dict(a=["can you", "please", "could you", "just"],
                         b=["say that", "repeat it", "speak", "read it", "try", "go"],
                         c=["again", "slower", "louder", "once more", "later", "now"])),
    ("{a} {b} {c}", dict(a=["hello", "hey", "hi", "good morning", "good night", "bye", "see you", "oh"],
                         b=["there", "again", "everyone", "friend", "you", "all"],
                         c=["", "!", "then", "for now", "I guess", "haha", "lol", "ok"])),
    ("{a} {b}", dict(a=["wait", "hold on", "stop", "never mind", "forget it", "one second", "hang on", "listen"],
                     b=["a moment", "please", "there", "for a bit", "I was wrong", "that's fine", "what was that", "sorry", "again"])),
    ("what {a} is it {b}", dict(a=["time", "day", "date", "week"], b=["now", "today", "there", "in tokyo", "in london"])),
])

def expand(spec):
    tmpl, slots = spec
    keys = [k for k in slots]
    for combo in itertools.product(*(slots[k] for k in keys)):
        yield tmpl.format(**dict(zip(keys, combo)))

topics = ["brek-app", "ml-models", "servers", "career", "family", "money", "health", "none"]
extra = {"servers": ["the dns hasn't propagated yet"], "ml-models": ["the classifier overfits to the training phrasing"],
         "brek-app": ["the right click menu on a session is missing rename"], "family": ["my family group chat is planning the holidays"],
         "money": ["the contractor's invoice is missing the tax id"], "health": ["Flu vaccination received today."], "none": ["louder please"]}
rng = random.Random(3173)
lines = []
for t in topics:
    first, specs = T[t]
    pools = [list(expand(s)) for s in specs]
    for p in pools: rng.shuffle(p)
    out, seen = [first], {first}
    # round robin over templates so every form is present
    iters = [iter(p) for p in pools]
    while len(out) < N:
        progressed = False
        for it in iters:
            s = next(it, None)
            if s is None or s in seen: continue
            progressed = True
            seen.add(s); out.append(s)
            if len(out) == N: break
        if not progressed: raise SystemExit(f"{t}: only {len(out)} examples")
    lines += [f"{t}\t{s}" for s in out]
text = "\n".join(lines) + "\n"
with open("pool.inc", "w") as f:
    f.write("// Generated by make_pool.py: the topic example pool.\n// clang-format off\n")
    f.write('constexpr char kPool[] = R"POOL(' + text + ')POOL";\n// clang-format on\n')
print(len(lines), len(text.encode()))
