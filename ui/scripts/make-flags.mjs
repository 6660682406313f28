// Draws the flag images under src/assets/flags: one SVG per region code.
// Simple geometric designs for flags made of bands, crosses and discs; every
// other code gets a neutral badge with its letters. Run: npm run flags
import { mkdirSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const CODES = `ac ad ae af ag ai al am ao aq ar as at au aw ax az ba bb bd be bf bg bh bi bj bl bm bn bq br bs bt bv
bw by bz ca cc cd cf cg ch ci ck cl cm cn co cp cr cu cv cw cx cy cz de dg dj dk dm dz ea ec ee eg eh er es-ct es-ga es
et eu fi fj fk fm fo fr ga gb-eng gb-nir gb-sct gb-wls gb gd ge gf gg gh gi gl gm gn gp gq gr gs gt gu gw gy hk hm hn hr
ht hu ic id ie il im in io iq ir is it je jm jo jp ke kg kh ki km kn kp kr kw ky kz la lb lc li lk lr ls lt lu lv ly ma
mc md me mf mg mh mk ml mm mn mo mp mq mr ms mt mu mv mw my mz na nc ne nf ng ni nl no np nr nu nz om pa pe pf pg ph pk
pl pm pn pr ps pt pw py qa re ro ru rw sa sb sc sd se sg sh si sj sk sl sm sn so sr ss st sv sx sy sz ta tc td tf tg th
tj tk tl tm tn to tr tt tv tw tz ua ug um un us uy uz va vc ve vg vi vn vu wf ws xk xx ye yt za zm zw`
  .split(/\s+/)
  .filter(Boolean);

const W = 640;
const H = 480;
const rect = (x, y, w, h, fill) => `<rect x="${x}" y="${y}" width="${w}" height="${h}" fill="${fill}"/>`;
const circle = (cx, cy, r, fill) => `<circle cx="${cx}" cy="${cy}" r="${r}" fill="${fill}"/>`;

const hbands = (...colors) => colors.map((c, i) => rect(0, (H * i) / colors.length, W, H / colors.length, c)).join("");
const vbands = (...colors) => colors.map((c, i) => rect((W * i) / colors.length, 0, W / colors.length, H, c)).join("");
const nordic = (bg, cross, inner) =>
  rect(0, 0, W, H, bg) +
  rect(176, 0, 96, H, cross) +
  rect(0, 192, W, 96, cross) +
  (inner ? rect(200, 0, 48, H, inner) + rect(0, 216, W, 48, inner) : "");
const disc = (bg, fg, cx = W / 2) => rect(0, 0, W, H, bg) + circle(cx, H / 2, 144, fg);
const centreCross = (bg, fg) => rect(0, 0, W, H, bg) + rect(272, 0, 96, H, fg) + rect(0, 192, W, 96, fg);

const RED = "#d52b1e";
const WHITE = "#ffffff";
const GREEN = "#009246";
const YELLOW = "#fcd116";
const BLACK = "#000000";

const DESIGNS = {
  at: hbands("#ed2939", WHITE, "#ed2939"),
  be: vbands(BLACK, "#fdda24", "#ef3340"),
  bg: hbands(WHITE, "#00966e", "#d62612"),
  bd: disc("#006a4e", "#f42a41", 288),
  bo: hbands("#d52b1e", "#f9e300", "#007934"),
  ch: rect(0, 0, W, H, RED) + rect(272, 96, 96, 288, WHITE) + rect(176, 192, 288, 96, WHITE),
  ci: vbands("#f77f00", WHITE, "#009e60"),
  co: rect(0, 0, W, 240, "#fcd116") + rect(0, 240, W, 120, "#003893") + rect(0, 360, W, 120, "#ce1126"),
  de: hbands(BLACK, "#dd0000", "#ffce00"),
  dk: nordic("#c8102e", WHITE),
  ee: hbands("#0072ce", BLACK, WHITE),
  es: rect(0, 0, W, 120, "#aa151b") + rect(0, 120, W, 240, "#f1bf00") + rect(0, 360, W, 120, "#aa151b"),
  fi: nordic(WHITE, "#002f6c"),
  fo: nordic(WHITE, "#0065bd", "#ef303e"),
  fr: vbands("#002395", WHITE, "#ed2939"),
  ax: nordic("#0064ad", "#ffd300", "#da0e15"),
  ga: hbands("#009e60", "#fcd116", "#3a75c4"),
  gb: rect(0, 0, W, H, "#012169") + rect(256, 0, 128, H, WHITE) + rect(0, 176, W, 128, WHITE) +
    rect(280, 0, 80, H, "#c8102e") + rect(0, 200, W, 80, "#c8102e"),
  "gb-eng": centreCross(WHITE, "#ce1124"),
  gn: vbands("#ce1126", "#fcd116", "#009460"),
  hu: hbands("#ce2939", WHITE, "#477050"),
  id: hbands("#ce1126", WHITE),
  ie: vbands("#169b62", WHITE, "#ff883e"),
  is: nordic("#02529c", WHITE, "#dc1e35"),
  it: vbands(GREEN, "#f1f2f1", "#ce2b37"),
  jp: disc(WHITE, "#bc002d"),
  lt: hbands("#fdb913", "#006a44", "#c1272d"),
  lu: hbands("#ed2939", WHITE, "#00a1de"),
  lv: rect(0, 0, W, H, "#9e3039") + rect(0, 192, W, 96, WHITE),
  mc: hbands("#ce1126", WHITE),
  ml: vbands("#14b53a", "#fcd116", "#ce1126"),
  ng: vbands("#008751", WHITE, "#008751"),
  nl: hbands("#ae1c28", WHITE, "#21468b"),
  no: nordic("#ba0c2f", WHITE, "#00205b"),
  pe: vbands("#d91023", WHITE, "#d91023"),
  pl: hbands(WHITE, "#dc143c"),
  pw: disc("#4aadd6", "#ffde00", 288),
  ro: vbands("#002b7f", YELLOW, "#ce1126"),
  ru: hbands(WHITE, "#0039a6", "#d52b1e"),
  se: nordic("#006aa7", "#fecc02"),
  sj: nordic("#ba0c2f", WHITE, "#00205b"),
  bv: nordic("#ba0c2f", WHITE, "#00205b"),
  td: vbands("#002664", "#fecb00", "#c60c30"),
  th: rect(0, 0, W, H, "#a51931") + rect(0, 80, W, 320, "#f4f5f8") + rect(0, 160, W, 160, "#2d2a4a"),
  ua: hbands("#0057b7", "#ffd700"),
  ye: hbands("#ce1126", WHITE, BLACK),
  am: hbands("#d90012", "#0033a0", "#f2a800"),
  ar: hbands("#74acdf", WHITE, "#74acdf") + circle(W / 2, H / 2, 40, "#f6b40e"),
  mu: hbands("#eb2336", "#141a5b", "#f9d616", "#00a551"),
  sl: hbands("#1eb53a", WHITE, "#0072c6"),
  eu:
    rect(0, 0, W, H, "#003399") +
    Array.from({ length: 12 }, (_, i) =>
      circle(320 + 120 * Math.cos((i * Math.PI) / 6), 240 + 120 * Math.sin((i * Math.PI) / 6), 18, "#ffcc00"),
    ).join(""),
  us: hbands(...Array.from({ length: 13 }, (_, i) => (i % 2 ? WHITE : "#b22234"))) + rect(0, 0, 256, 258, "#3c3b6e"),
  cn: rect(0, 0, W, H, "#ee1c25") + circle(120, 120, 48, "#ffff00"),
  vn: rect(0, 0, W, H, "#da251d") + circle(W / 2, H / 2, 96, "#ffff00"),
  kr: rect(0, 0, W, H, WHITE) + circle(W / 2, H / 2, 120, "#cd2e3a") + `<path d="M200 240a120 120 0 0 0 240 0z" fill="#0047a0"/>`,
  tw: rect(0, 0, W, H, "#fe0000") + rect(0, 0, 320, 240, "#000095") + circle(160, 120, 56, WHITE),
  hk: rect(0, 0, W, H, "#de2910") + circle(W / 2, H / 2, 96, WHITE),
  sg: hbands("#ef3340", WHITE) + circle(120, 120, 64, WHITE),
  ca: rect(0, 0, W, H, WHITE) + rect(0, 0, 160, H, "#d80621") + rect(480, 0, 160, H, "#d80621"),
  "gb-sct": rect(0, 0, W, H, "#005eb8") + `<path d="M0 0L640 480M640 0L0 480" stroke="${WHITE}" stroke-width="96"/>`,
  "gb-nir": centreCross(WHITE, "#c8102e"),
  "gb-wls": hbands(WHITE, "#00b140") + circle(W / 2, H / 2, 120, "#c8102e"),
  xx: rect(0, 0, W, H, "#8c8c8c"),
  un: rect(0, 0, W, H, "#4b92db") + circle(W / 2, H / 2, 120, WHITE),
};

// Two stable colours per code for the badge.
const PALETTE = ["#1f5aa6", "#c8102e", "#007a3d", "#f2a900", "#5b2c83", "#00857c", "#d35400", "#2c3e50"];
function badge(code) {
  let h = 0;
  for (const ch of code) h = (h * 31 + ch.charCodeAt(0)) >>> 0;
  const a = PALETTE[h % PALETTE.length];
  const b = PALETTE[(h >>> 3) % PALETTE.length] === a ? WHITE : PALETTE[(h >>> 3) % PALETTE.length];
  const label = code.toUpperCase();
  return (
    rect(0, 0, W, H, a) +
    `<path d="M0 ${H}L${W} 0L${W} ${H}z" fill="${b}" opacity="0.85"/>` +
    `<text x="320" y="290" font-family="Arial, sans-serif" font-size="${label.length > 2 ? 120 : 170}" ` +
    `font-weight="700" text-anchor="middle" fill="${WHITE}">${label}</text>`
  );
}

const out = join(dirname(fileURLToPath(import.meta.url)), "..", "src", "assets", "flags");
mkdirSync(out, { recursive: true });
for (const code of CODES) {
  const body = DESIGNS[code] || badge(code);
  const svg = `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 ${W} ${H}" width="${W}" height="${H}"><title>${code}</title>${body}</svg>\n`;
  writeFileSync(join(out, `${code}.svg`), svg);
}
console.log(`wrote ${CODES.length} flags to ${out}`);
