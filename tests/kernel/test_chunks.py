"""Chunk series: the writer's slicing and the bounded reassembly."""
import json
import logging

import pytest


def series(text, chunk_id="c1", size=65536):
    total = (len(text) + size - 1) // size
    return [{"type": "chunk", "chunk_id": chunk_id, "chunk_index": i, "total_chunks": total,
             "data": text[i * size:(i + 1) * size]} for i in range(total)]


@pytest.fixture
def kernel(kmod):
    k = kmod.PythonKernel("wb1")
    yield k
    k._thread_pool.shutdown(wait=False)


async def feed(kernel, chunks):
    results = [await kernel._handle_chunk_message(c) for c in chunks]
    return results


@pytest.mark.parametrize("length, sizes", [(65537, [65536, 1]), (131072, [65536, 65536]), (131073, [65536, 65536, 1])])
async def test_writer_slices_by_characters(wired_kernel, routing_peer, length, sizes):
    # Escapes and multi-byte characters straddle the cuts; the join is exact.
    raw = ('"\\u00e9é\\n' * length)[:length]
    await wired_kernel._send_chunked_message(raw, "t", "r")
    frames = [await routing_peer.wait_for(lambda f, i=i: f.get("chunk_index") == i) for i in range(len(sizes))]
    assert [len(f["data"]) for f in frames] == sizes
    assert "".join(f["data"] for f in frames) == raw


def test_writer_refuses_non_text_arguments(kernel):
    with pytest.raises(TypeError, match="Argument 'request_id' has incorrect type \\(expected str, got NoneType\\)"):
        kernel._send_chunked_message("x", "t", None)


async def test_reassembly_out_of_order_interleaved_and_duplicated(kernel):
    # Cuts fall inside escapes and multi-byte characters.
    one = json.dumps({"type": "a", "text": 'é\\"' * 60000})
    two = json.dumps({"type": "b", "n": list(range(30000))})
    s1, s2 = series(one, "one")[::-1], series(two, "two")[::-1]
    assert len(s1) > 2 and len(s2) > 2
    mixed = [c for pair in zip(s1, s2) for c in pair] + s1[len(s2):] + s2[len(s1):]
    results = await feed(kernel, mixed)
    done = sorted((r for r in results if r is not None), key=lambda r: r["type"])
    assert done == [json.loads(one), json.loads(two)]
    assert len(kernel._chunk_buffers) == 0


async def test_duplicate_keeps_the_first_copy(kernel):
    text = json.dumps({"type": "t", "v": "x" * 100})
    parts = series(text, size=40)
    results = await feed(kernel, [parts[0], dict(parts[0], data="garbage"), *parts[1:]])
    assert results[-1] == json.loads(text)
    assert results[:-1] == [None] * (len(parts))


async def test_single_chunk_and_missing_data(kernel):
    assert await kernel._handle_chunk_message(
        {"type": "chunk", "chunk_id": "s", "chunk_index": 0, "total_chunks": 1, "data": '{"type": "x"}'}) == {"type": "x"}
    parts = [{"type": "chunk", "chunk_id": "m", "chunk_index": i, "total_chunks": 3, "data": d}
             for i, d in enumerate(['{"type": ', '"y"}', None])]
    parts[-1].pop("data")  # a missing data is an empty slice
    assert (await feed(kernel, parts))[-1] == {"type": "y"}


def chunk(**fields):
    return {"type": "chunk", "chunk_id": "c1", "chunk_index": 0, "total_chunks": 2, "data": "x", **fields}


@pytest.mark.parametrize("message, log", [
    ({"type": "chunk", "chunk_index": 0, "total_chunks": 1}, "[Kernel] Invalid chunk message: missing required fields"),
    (chunk(chunk_id=None), "[Kernel] Invalid chunk message: missing required fields"),
    (chunk(chunk_index="1"), "[Kernel] Invalid chunk message: chunk_index and total_chunks must be integers"),
    (chunk(chunk_index=1.0), "[Kernel] Invalid chunk message: chunk_index and total_chunks must be integers"),
    (chunk(chunk_index=2), "[Kernel] Invalid chunk_index 2 for total_chunks 2"),
    (chunk(chunk_index=-1), "[Kernel] Invalid chunk_index -1 for total_chunks 2"),
    (chunk(total_chunks=0), "[Kernel] Invalid chunk_index 0 for total_chunks 0"),
    (chunk(total_chunks=1025), "[Kernel] Invalid chunk message: total_chunks 1025 exceeds the limit of 1024"),
    (chunk(chunk_id=["a"]), "[Kernel] Invalid chunk message: chunk_id must be a string, got list"),
    (chunk(chunk_id=7), "[Kernel] Invalid chunk message: chunk_id must be a string, got int"),
    (chunk(data=5), "[Kernel] Invalid chunk message: data must be a string, got int"),
    (chunk(data=None), "[Kernel] Invalid chunk message: data must be a string, got NoneType"),
    (chunk(data="x" * (1024 * 1024 + 1)),
     "[Kernel] Invalid chunk message: data of 1048577 characters exceeds the limit of 1048576"),
])
async def test_refusals_change_no_buffer(kernel, kernel_log, message, log):
    assert await kernel._handle_chunk_message(message) is None
    assert len(kernel._chunk_buffers) == 0
    assert kernel_log(logging.ERROR) == [log]


@pytest.mark.parametrize("texts, log", [
    (["{bad", " json"], "[Kernel] Failed to parse reassembled message: Expecting property name enclosed in double quotes"),
    (['[1, ', '2]'], "[Kernel] Reassembled message for chunk_id c1 is not an object, rejecting"),
    (['{"type": ', '"chunk"}'], "[Kernel] Nested chunk message detected for chunk_id c1, rejecting"),
])
async def test_completed_series_that_are_refused(kernel, kernel_log, texts, log):
    results = await feed(kernel, [chunk(chunk_index=i, data=t) for i, t in enumerate(texts)])
    assert results == [None, None]
    assert len(kernel._chunk_buffers) == 0
    assert kernel_log(logging.ERROR)[0].startswith(log)


async def test_total_mismatch_is_refused_and_the_series_kept(kernel, kernel_log):
    await kernel._handle_chunk_message(chunk(data='{"type": ', total_chunks=3))
    assert await kernel._handle_chunk_message(chunk(chunk_index=1, total_chunks=2, data="y")) is None
    assert "differs from 3" in kernel_log(logging.ERROR)[0]
    rest = [chunk(chunk_index=1, total_chunks=3, data='"ok"'), chunk(chunk_index=2, total_chunks=3, data="}")]
    assert (await feed(kernel, rest))[-1] == {"type": "ok"}


def test_open_series_are_bounded_by_count_and_age(kernel, kernel_log):
    # The assembler takes the time from its caller: the test drives the clock.
    assembler = kernel._chunk_buffers
    for i in range(64):
        assembler.receive(chunk(chunk_id=f"s{i}"), now=1000.0 + i)
    assembler.receive(chunk(chunk_id="s0", chunk_index=1, data="z"), now=1070.0)  # completes s0 (bad JSON)
    assembler.receive(chunk(chunk_id="s1"), now=1071.0)  # duplicate touch: s1 becomes the newest
    assembler.receive(chunk(chunk_id="s64"), now=1072.0)
    assembler.receive(chunk(chunk_id="s65"), now=1073.0)
    series = assembler.open_series()
    assert len(series) == 64 and series[:2] == ["s3", "s4"] and series[-3:] == ["s1", "s64", "s65"]
    assert any("dropped chunk series s2" in line for line in kernel_log(logging.WARNING))

    # Two minutes after the last touch a series is still kept; past that it goes.
    assembler.receive(chunk(chunk_id="fresh"), now=1072.0 + 120.0)
    assert assembler.open_series() == ["s64", "s65", "fresh"]  # s64 untouched for exactly 120 s
    assembler.receive(chunk(chunk_id="fresh", chunk_index=0), now=1073.5 + 120.0)
    assert assembler.open_series() == ["fresh"]
    assert any("[Kernel] Dropped chunk series s65 after 120s without a chunk" == line
               for line in kernel_log(logging.WARNING))


async def test_a_null_data_leaves_its_series_whole(kernel, kernel_log):
    # The refused chunk takes no slot: its good copy still completes the series.
    parts = series(json.dumps({"type": "t", "v": "y" * 50}), size=20)
    results = await feed(kernel, [dict(parts[1], data=None), *parts])
    assert results[-1] == {"type": "t", "v": "y" * 50}
    assert len(kernel._chunk_buffers) == 0


MIB = 1024 * 1024


async def test_open_series_are_bounded_by_bytes(kernel, kernel_log):
    data = "x" * MIB  # one object: the test holds 1 MiB, the kernel counts what it would hold
    for i in range(128):
        await kernel._handle_chunk_message(chunk(chunk_id="old", chunk_index=i, total_chunks=1000, data=data))
    await kernel._handle_chunk_message(chunk(chunk_id="wide", chunk_index=0, total_chunks=1000, data="é" * 10))
    for i in range(127):
        await kernel._handle_chunk_message(chunk(chunk_id="new", chunk_index=i, total_chunks=1000, data=data))
    assert kernel._chunk_buffers.open_series() == ["old", "wide", "new"]
    assert kernel._chunk_buffers.held_bytes() == 255 * MIB + 10
    assert kernel_log(logging.WARNING) == []
    # One more MiB for "old": the least recently touched series goes until
    # the rest fit in 256 MiB.
    await kernel._handle_chunk_message(chunk(chunk_id="old", chunk_index=500, total_chunks=1000, data=data))
    assert kernel._chunk_buffers.open_series() == ["new", "old"]
    assert any("dropped chunk series wide" in line for line in kernel_log(logging.WARNING))

    # Four-byte characters count four times.
    await kernel._handle_chunk_message(chunk(chunk_id="emoji", chunk_index=0, total_chunks=2, data="😀" * MIB))
    assert kernel._chunk_buffers.open_series() == ["old", "emoji"]
    assert any("dropped chunk series new" in line for line in kernel_log(logging.WARNING))


async def test_a_series_larger_than_the_budget_is_dropped_itself(kernel, kernel_log):
    data = "😀" * MIB
    for i in range(65):
        await kernel._handle_chunk_message(chunk(chunk_id="huge", chunk_index=i, total_chunks=100, data=data))
    assert len(kernel._chunk_buffers) == 0
    assert any("dropped chunk series huge" in line for line in kernel_log(logging.WARNING))
