#!/usr/bin/env python3
"""Deterministic test bundles for the install benchmarks.

A bundle is one top-level dist/ folder of a built web app: index.html, JavaScript, CSS and JSON that
compress well (about 60 % of the bytes) and images, fonts and media that do not (about 40 %). The
same size always yields the same files with the same bytes, so runs on different days and machines
measure the same work.

    bundle_generator.py --size small|medium|large --out FOLDER [--zip ARCHIVE]

  small   about   5 MB in   300 files
  medium  about  50 MB in 3,000 files
  large   about 200 MB in 8,000 files

--out receives FOLDER/dist/...; --zip also writes an archive of it (deflated text, stored media, as
release tools write them; fixed timestamps, so the archive is byte-for-byte reproducible).
"""
import argparse
import os
import random
import sys
import zipfile

SIZES = {
    "small": (5_000_000, 300),
    "medium": (50_000_000, 3_000),
    "large": (200_000_000, 8_000),
}
COMPRESSIBLE_SHARE = 0.6
TEXT_KINDS = [("js", "assets/js"), ("css", "assets/css"), ("json", "assets/data"), ("html", "pages")]
MEDIA_KINDS = [("png", "assets/img"), ("woff2", "assets/fonts"), ("webp", "assets/img"), ("mp3", "assets/media")]
FILES_PER_FOLDER = 40
WORDS = (
    "const let function return import export default async await class extends this props state "
    "render component value index length push map filter reduce object array string number true "
    "false null undefined window document element style color margin padding border display flex "
    "grid width height event listener update bundle version channel download install"
).split()
FIXED_TIME = (2024, 1, 1, 0, 0, 0)


def text_pool(rng: random.Random, size: int) -> str:
    """A block of source-like text; files take slices of it at random offsets."""
    lines = []
    total = 0
    while total < size:
        line = " ".join(rng.choice(WORDS) for _ in range(rng.randint(4, 14)))
        line = "  " * rng.randint(0, 4) + line + (";" if rng.random() < 0.7 else " {") + "\n"
        lines.append(line)
        total += len(line)
    return "".join(lines)


def split_sizes(rng: random.Random, total: int, count: int) -> list:
    """count sizes that add up to total, spread like real assets (many small, a few large)."""
    weights = [rng.lognormvariate(0.0, 1.0) for _ in range(count)]
    scale = total / sum(weights)
    sizes = [max(1, int(w * scale)) for w in weights]
    sizes[0] += total - sum(sizes)
    return [max(1, s) for s in sizes]


def plan(size_name: str):
    """The bundle as a list of (relative path, kind, size) in a fixed order."""
    total_bytes, total_files = SIZES[size_name]
    rng = random.Random(f"bundle-{size_name}")
    text_files = int(total_files * 0.7) - 1  # index.html is the last text file
    media_files = total_files - text_files - 1
    text_sizes = split_sizes(rng, int(total_bytes * COMPRESSIBLE_SHARE), text_files)
    media_sizes = split_sizes(rng, total_bytes - int(total_bytes * COMPRESSIBLE_SHARE), media_files)
    files = [("dist/index.html", "text", 2048)]
    for group, (sizes, kinds, kind) in enumerate(((text_sizes, TEXT_KINDS, "text"), (media_sizes, MEDIA_KINDS, "media"))):
        for number, size in enumerate(sizes):
            extension, folder = kinds[number % len(kinds)]
            sub = number // FILES_PER_FOLDER
            files.append((f"dist/{folder}/part{sub:03d}/{kind}-{number:05d}.{extension}", kind, size))
    return files


def generate(size_name: str, out: str, archive_path):
    rng = random.Random(f"content-{size_name}")
    pool = text_pool(rng, 1 << 20)
    archive = zipfile.ZipFile(archive_path, "w") if archive_path else None
    written_folders = set()
    total = 0
    try:
        for relative, kind, size in plan(size_name):
            if relative == "dist/index.html":
                data = ("<!doctype html><html><head><title>bench</title></head><body>" + pool[: size - 80]
                        + "</body></html>\n").encode()
            elif kind == "text":
                start = rng.randrange(0, len(pool) - 1)
                chunk = (pool[start:] + pool) * (size // len(pool) + 1)
                data = chunk[:size].encode()
            else:
                data = rng.randbytes(size)
            path = os.path.join(out, relative)
            folder = os.path.dirname(path)
            if folder not in written_folders:
                os.makedirs(folder, exist_ok=True)
                written_folders.add(folder)
            with open(path, "wb") as file:
                file.write(data)
            if archive is not None:
                info = zipfile.ZipInfo(relative, date_time=FIXED_TIME)
                info.create_system = 3
                info.external_attr = 0o100644 << 16
                info.compress_type = zipfile.ZIP_DEFLATED if kind == "text" else zipfile.ZIP_STORED
                archive.writestr(info, data)
            total += len(data)
    finally:
        if archive is not None:
            archive.close()
    return total


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size", choices=sorted(SIZES), required=True)
    parser.add_argument("--out", required=True, help="folder that receives dist/")
    parser.add_argument("--zip", help="also write the bundle as this ZIP archive")
    args = parser.parse_args()
    total = generate(args.size, args.out, args.zip)
    files = len(plan(args.size))
    print(f"{args.size}: {files} files, {total} bytes in {os.path.join(args.out, 'dist')}"
          + (f", archive {args.zip}" if args.zip else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
