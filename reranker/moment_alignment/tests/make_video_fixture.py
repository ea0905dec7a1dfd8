"""Writes the moment-generation request of a made-up ten-minute video, for the aligner's tests.

Usage: make_video_fixture.py OUT.json [MINUTES]

With MINUTES (a multiple of 10) the ten-minute pattern repeats, shifted in time, for longer runs.

Scenes (by keyframe description): kitchen 0-120 s, stadium 120-300 s, beach 300-450 s, city rain
450-570 s, station 570-600 s. Speech runs 0-60 s, 90-300 s, 330-570 s; the stretches 60-90 s,
300-330 s and 570-600 s are silent. At 120 s the picture changes in the middle of speech: a
short sentence ends at 117.8 s and another short one begins at 119.6 s, between two long ones,
so the two are merged into one speech segment; a keyframe of the new scene stands at 119.3 s. Keyframes every 5 s, each representing the 5 s around it. Deterministic.
"""
import json
import random
import sys

SCENES = [(0, 120000, "a cook makes pasta with garlic in the kitchen"),
          (120000, 300000, "the team scores a goal in the stadium"),
          (300000, 450000, "a band plays a song with a guitar on the beach"),
          (450000, 570000, "rain and a storm over the city with clouds"),
          (570000, 600000, "a train waits at the station with a map")]
WORDS = {0: ["cook", "pasta", "sauce", "garlic", "oven", "recipe"], 1: ["goal", "team", "match", "ball", "coach", "score"],
         2: ["song", "guitar", "band", "melody", "concert", "drum"], 3: ["rain", "storm", "wind", "cloud", "weather", "snow"],
         4: ["train", "ticket", "map", "travel", "hotel", "flight"]}
FILL = ["we", "then", "really", "and", "so", "it", "was", "very", "that"]


def scene_at(t):
    return next(i for i, (a, b, _) in enumerate(SCENES) if a <= t < b)


def main():
    rng = random.Random(3)
    tokens = []

    def sentence(start, end):
        # Words spread evenly over [start, end), the last ending the sentence.
        n = max(3, (end - start) // 450)
        step = (end - start) // n
        for i in range(n):
            topic = scene_at(start + i * step)
            text = rng.choice(WORDS[topic]) if rng.random() < 0.5 else rng.choice(FILL)
            if i == n - 1:
                text += "."
            tokens.append({"text": text, "start_ms": start + i * step, "end_ms": start + i * step + step - 40})

    def speak(a, b):
        t = a
        while t < b - 3000:
            length = rng.randint(4000, 7000)
            end = min(t + length, b)
            sentence(t, end)
            t = end + rng.choice([200, 400, 700])

    speak(0, 60000)
    speak(90000, 107400)
    sentence(108000, 114000)
    sentence(114500, 117800)
    sentence(119600, 122900)
    sentence(123500, 129500)
    speak(130200, 300000)
    speak(330000, 570000)
    events = []
    for t in range(2500, 600000, 5000):
        events.append({"keyframe_id": "kf_%06d" % t, "timestamp_ms": t, "clip_start_ms": t - 2500,
                       "clip_end_ms": t + 2500, "description": SCENES[scene_at(t)][2]})
    events.append({"keyframe_id": "kf_change", "timestamp_ms": 119300, "clip_start_ms": 119300, "clip_end_ms": 120000,
                   "description": SCENES[1][2]})
    repeats = int(sys.argv[2]) // 10 if len(sys.argv) > 2 else 1
    all_tokens, all_events = [], []
    for r in range(repeats):
        shift = r * 600000
        all_tokens += [dict(t, start_ms=t["start_ms"] + shift, end_ms=t["end_ms"] + shift) for t in tokens]
        all_events += [dict(e, keyframe_id=e["keyframe_id"] + ("" if r == 0 else "_%d" % r),
                            timestamp_ms=e["timestamp_ms"] + shift, clip_start_ms=e["clip_start_ms"] + shift,
                            clip_end_ms=e["clip_end_ms"] + shift) for e in events]
    request = {"schema_version": "1.0", "task": "moment_generation",
               "asset": {"asset_id": "video-%dmin" % (10 * repeats), "file_name": "video.mp4",
                         "duration_ms": 600000 * repeats},
               "correct_transcription": {"items": all_tokens}, "visual_events": all_events}
    with open(sys.argv[1], "w", encoding="utf-8") as f:
        json.dump(request, f)


if __name__ == "__main__":
    main()
