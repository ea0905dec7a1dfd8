"""Writes a long corrected-transcript snapshot for the splitter's tests and benchmark.

Usage: make_snapshot.py MINUTES OUT.json [--unpunctuated]

Deterministic: topics change every two minutes, two speakers take turns at topic changes,
sentences of 6 to 14 words end in a full stop or a question mark (none with --unpunctuated),
words last 250 to 450 ms with short pauses, and a long pause of 3 s closes each topic. The
snapshot is the paragraph shape, one paragraph per topic, with a segment list ("transcription")
that marks every fourth sentence end.
"""
import json
import random
import sys

TOPICS = [
    ["cook", "pasta", "sauce", "oven", "recipe", "garlic", "butter", "slowly", "taste", "salt"],
    ["goal", "match", "team", "ball", "score", "coach", "player", "season", "fans", "win"],
    ["song", "guitar", "melody", "band", "concert", "drum", "stage", "record", "sing", "loud"],
    ["rain", "storm", "wind", "cloud", "weather", "snow", "cold", "forecast", "sky", "grey"],
    ["train", "flight", "hotel", "ticket", "travel", "map", "station", "city", "bags", "late"],
]
FILLERS = ["the", "a", "we", "then", "really", "and", "so", "it", "was", "very", "that", "this"]


def main():
    minutes = float(sys.argv[1])
    out = sys.argv[2]
    punctuated = "--unpunctuated" not in sys.argv
    rng = random.Random(20261218)
    total_ms = int(minutes * 60000)
    t, topic, n_sent = 0, 0, 0
    paragraphs, ends = [], []
    while t < total_ms:
        speaker = "S%d" % (topic % 2 + 1)
        words_of_topic = TOPICS[topic % len(TOPICS)]
        sentences = []
        topic_end = min(t + 120000, total_ms)
        while t < topic_end:
            words = []
            for i in range(rng.randint(6, 14)):
                text = rng.choice(words_of_topic) if rng.random() < 0.5 else rng.choice(FILLERS)
                length = rng.randint(250, 450)
                words.append({"text": text, "start_ms": t, "end_ms": t + length})
                t += length + rng.choice([0, 20, 40, 60, 120])
            if punctuated:
                words[-1]["text"] += "?" if rng.random() < 0.2 else "."
            sentences.append({"speakerID": speaker, "transcription": {"segment": words}})
            n_sent += 1
            if n_sent % 4 == 0:
                ends.append({"end": words[-1]["end_ms"]})
            t += rng.choice([100, 300, 700])
        paragraphs.append({"id": "p%d" % topic, "sentence": sentences})
        t += 3000
        topic += 1
    with open(out, "w", encoding="utf-8") as f:
        json.dump({"paragraphs": paragraphs, "transcription": ends}, f)
    print(t)


if __name__ == "__main__":
    main()
