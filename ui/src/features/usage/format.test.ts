import { describe, expect, it } from "vitest";
import { withoutPassword } from "../proxy/OutboundProxy";
import { money } from "./format";

describe("costs", () => {
  it.each([
    ["0.000000", "$0.0000"],
    ["12.345678", "$12.3456"],
    ["3", "$3.0000"],
    [0.1, "$0.1000"],
    [null, "—"],
  ])("%s reads as %s, from the decimal text", (value, shown) => {
    expect(money(value)).toBe(shown);
  });
});

describe("outbound proxy addresses shown", () => {
  it.each([
    ["http://user:secret@127.0.0.1:8080", "http://user:••••@127.0.0.1:8080"],
    ["socks5://127.0.0.1:1080", "socks5://127.0.0.1:1080"],
    ["http://user@host:1", "http://user@host:1"],
  ])("%s as %s", (url, shown) => {
    expect(withoutPassword(url)).toBe(shown);
  });
});

describe("prices", () => {
  it("always show two decimals and never lose a digit", async () => {
    const { price } = await import("./format");
    expect(["3", "0.3", "0.075000", "15.000000", "1.23456", "", "n/a"].map(price)).toEqual(["3.00", "0.30", "0.075", "15.00", "1.23456", "—", "n/a"]);
  });
});
