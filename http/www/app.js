// The page talks to the server's own routes only: /templates, /patterns and
// POST /render. Every answer that is not what was asked for shows the
// server's reason.
"use strict";

const $ = (id) => document.getElementById(id);
const state = { patterns: [], regions: [], template: "", busy: false, previewUrl: "", resultUrl: "" };

function apiHeaders(extra) {
  const headers = Object.assign({}, extra || {});
  const key = $("api-key").value || sessionStorage.getItem("loomsim-key") || "";
  if (key) headers["Authorization"] = "Bearer " + key;
  return headers;
}

// The reason the server gave ({"error": ...}), or the status text.
async function reasonOf(response) {
  try {
    const body = await response.json();
    if (body && typeof body.error === "string") return body.error;
  } catch (e) { /* not JSON */ }
  return response.status + " " + response.statusText;
}

async function getJson(path) {
  const response = await fetch(path, { headers: apiHeaders() });
  if (response.status === 401) $("key-box").open = true;
  if (!response.ok) throw new Error(await reasonOf(response));
  return response.json();
}

function showError(text) {
  $("error").textContent = text;
  $("error").hidden = !text;
}

function setBusy(busy, text) {
  state.busy = busy;
  $("status").textContent = text || "";
  $("status").classList.toggle("busy", busy);
  document.body.setAttribute("aria-busy", busy ? "true" : "false");
  $("render").disabled = busy || !state.template;
  $("template").disabled = busy;
}

function option(value, text) {
  const o = document.createElement("option");
  o.value = value;
  o.textContent = text;
  return o;
}

function sizeText(region) {
  if (!region.realSize) return "";
  return region.realSize.map((v) => v.toFixed(1)).join(" × ");
}

function fillRegions() {
  const body = $("regions").querySelector("tbody");
  body.replaceChildren();
  for (const region of state.regions) {
    const row = document.createElement("tr");
    const label = document.createElement("td");
    label.textContent = region.label;
    const layer = document.createElement("td");
    layer.textContent = region.layerName || String(region.layer);
    const size = document.createElement("td");
    size.textContent = sizeText(region);
    const pick = document.createElement("td");
    const select = document.createElement("select");
    select.id = "pattern-" + region.layer + "-" + region.record;
    select.dataset.layer = region.layer;
    select.dataset.record = region.record;
    select.setAttribute("aria-label", "Pattern for region " + region.label);
    select.append(option("", "(none)"));
    for (const p of state.patterns) if (!p.error) select.append(option(p.name, p.name));
    select.addEventListener("change", updateRequestLine);
    pick.append(select);
    row.append(label, layer, size, pick);
    body.append(row);
  }
  updateRequestLine();
}

// The chosen patterns as request items: one item per pattern and layer,
// naming every region of that layer that wears it, in region order.
function items() {
  const byKey = new Map();
  for (const select of $("regions").querySelectorAll("select")) {
    if (!select.value) continue;
    const key = select.dataset.layer + "\u0000" + select.value;
    if (!byKey.has(key)) byKey.set(key, { file: select.value, option: 0, layer: Number(select.dataset.layer), records: [] });
    byKey.get(key).records.push(Number(select.dataset.record));
  }
  return [...byKey.values()];
}

function mode() {
  return Number(document.querySelector("input[name=mode]:checked").value);
}

function updateRequestLine() {
  if (!state.template) { $("request-line").textContent = ""; return; }
  const words = ["OUTPUT", String(mode()), state.template];
  for (const item of items()) words.push([item.file, item.option, item.layer, item.records.join(",")].join(";"));
  $("request-line").textContent = words.join(" ");
}

async function showPreview(name) {
  $("preview").removeAttribute("src");
  if (state.previewUrl) URL.revokeObjectURL(state.previewUrl);
  state.previewUrl = "";
  const response = await fetch("templates/" + encodeURIComponent(name) + "/preview.png", { headers: apiHeaders() });
  if (!response.ok) throw new Error(await reasonOf(response));
  state.previewUrl = URL.createObjectURL(await response.blob());
  $("preview").src = state.previewUrl;
}

async function chooseTemplate(name) {
  state.template = "";
  state.regions = [];
  fillRegions();
  showError("");
  if (!name) { setBusy(false, ""); return; }
  setBusy(true, "Loading " + name + "…");
  try {
    const [report] = await Promise.all([getJson("templates/" + encodeURIComponent(name)), showPreview(name)]);
    state.template = name;
    state.regions = report.regions || [];
    fillRegions();
    setBusy(false, state.regions.length + " regions");
  } catch (e) {
    setBusy(false, "");
    showError(e.message);
  }
}

async function render() {
  if (state.busy || !state.template) return;
  showError("");
  setBusy(true, "Rendering…");
  const request = { template: state.template, mode: mode(), items: items() };
  try {
    const response = await fetch("render", {
      method: "POST",
      headers: apiHeaders({ "Content-Type": "application/json" }),
      body: JSON.stringify(request),
    });
    if (!response.ok) throw new Error(await reasonOf(response));
    const type = response.headers.get("Content-Type") || "";
    if (!type.startsWith("image/")) throw new Error("the server answered " + type + " instead of a picture");
    const blob = await response.blob();
    if (state.resultUrl) URL.revokeObjectURL(state.resultUrl);
    state.resultUrl = URL.createObjectURL(blob);
    $("result").src = state.resultUrl;
    $("result").hidden = false;
    setBusy(false, "Done (" + blob.size + " bytes)");
  } catch (e) {
    setBusy(false, "Failed");
    showError(e.message);
  }
}

function start() {
  const saved = sessionStorage.getItem("loomsim-key");
  if (saved) $("api-key").value = saved;
  $("api-key").addEventListener("change", () => {
    sessionStorage.setItem("loomsim-key", $("api-key").value);
    loadLists();
  });
  $("template").addEventListener("change", () => chooseTemplate($("template").value));
  $("render").addEventListener("click", render);
  for (const radio of document.querySelectorAll("input[name=mode]")) radio.addEventListener("change", updateRequestLine);
  loadLists();
}

async function loadLists() {
  try {
    const [templates, patterns] = await Promise.all([getJson("templates"), getJson("patterns")]);
    state.patterns = patterns.patterns || [];
    const select = $("template");
    select.replaceChildren(option("", "(choose a template)"));
    for (const t of templates.templates || []) select.append(option(t.name, t.name));
    select.disabled = false;
    showError("");
  } catch (e) {
    showError(e.message);
  }
}

start();
