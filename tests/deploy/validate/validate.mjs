// Checks the rendered manifests (kubectl kustomize output, a file of YAML
// documents) offline: each object against the OpenAPI schema that
// kubernetes-models ships for its kind, then what a dhgreetd deployment
// must have. Prints one line per object; exits 1 at the first problem.
//
//   node validate.mjs rendered.yaml
import { readFileSync } from "node:fs";
import { parseAllDocuments } from "yaml";
import { Deployment } from "kubernetes-models/apps/v1/Deployment";
import { Service } from "kubernetes-models/v1/Service";
import { HorizontalPodAutoscaler } from "kubernetes-models/autoscaling/v2/HorizontalPodAutoscaler";
import { PodDisruptionBudget } from "kubernetes-models/policy/v1/PodDisruptionBudget";

const models = {
  "apps/v1 Deployment": Deployment,
  "v1 Service": Service,
  "autoscaling/v2 HorizontalPodAutoscaler": HorizontalPodAutoscaler,
  "policy/v1 PodDisruptionBudget": PodDisruptionBudget,
};
const handshakeDeadlineSeconds = 30;
const probeCommand = ["dhgreet", "-addr=localhost:8081", "-timeout", "3s"];

function fail(message) {
  console.error(`FAIL: ${message}`);
  process.exit(1);
}
function expect(condition, message) {
  if (!condition) fail(message);
}
const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);
const matches = (selector, labels) =>
  Object.entries(selector ?? {}).every(([key, value]) => labels?.[key] === value);

// The schema check must refuse what the API server would refuse.
function schemaRefuses(Model, object) {
  try {
    new Model(object).validate();
    return false;
  } catch {
    return true;
  }
}

function checkDeployment(deployment) {
  const spec = deployment.spec;
  const pod = spec.template.spec;
  expect(spec.replicas >= 2, "the Deployment needs at least 2 replicas");
  expect(matches(spec.selector.matchLabels, spec.template.metadata.labels), "the selector misses the pod's labels");
  expect(pod.terminationGracePeriodSeconds > handshakeDeadlineSeconds,
    `terminationGracePeriodSeconds must exceed the ${handshakeDeadlineSeconds} s handshake deadline`);
  expect(pod.securityContext?.runAsNonRoot === true, "runAsNonRoot must be true");
  expect(pod.securityContext?.seccompProfile?.type === "RuntimeDefault", "seccompProfile must be RuntimeDefault");
  expect(pod.containers.length === 1, "one container");
  const [container] = pod.containers;
  for (const kind of ["requests", "limits"])
    for (const resource of ["cpu", "memory"])
      expect(container.resources?.[kind]?.[resource] !== undefined, `resources.${kind}.${resource} is missing`);
  for (const probe of ["readinessProbe", "livenessProbe"])
    expect(same(container[probe]?.exec?.command, probeCommand), `${probe} must run ${probeCommand.join(" ")}`);
  const security = container.securityContext ?? {};
  expect(security.readOnlyRootFilesystem === true, "readOnlyRootFilesystem must be true");
  expect(security.allowPrivilegeEscalation === false, "allowPrivilegeEscalation must be false");
  expect(same(security.capabilities?.drop, ["ALL"]), "capabilities must drop ALL");
  expect(container.ports?.some((p) => p.containerPort === 8081 && p.protocol === "TCP"), "container port 8081/TCP");
  // The metrics endpoint: the variable names the port that the container
  // declares and that the scrape annotations point at.
  const metrics = container.env?.find((e) => e.name === "DHGREETD_METRICS")?.value ?? "";
  const metricsPort = Number(metrics.slice(metrics.lastIndexOf(":") + 1));
  expect(metricsPort > 0, "DHGREETD_METRICS must name the metrics endpoint's port");
  expect(metricsPort !== 8081, "the metrics endpoint needs a port of its own");
  expect(container.ports?.some((p) => p.name === "metrics" && p.containerPort === metricsPort), "container port metrics");
  const annotations = spec.template.metadata.annotations ?? {};
  expect(annotations["prometheus.io/scrape"] === "true" && Number(annotations["prometheus.io/port"]) === metricsPort,
    "the pod's prometheus.io annotations must point at the metrics port");
}

const file = process.argv[2] ?? fail("usage: node validate.mjs rendered.yaml");
const documents = parseAllDocuments(readFileSync(file, "utf8"));
const objects = [];
for (const document of documents) {
  if (document.errors.length) fail(`${file}: ${document.errors[0].message}`);
  const object = document.toJS();
  if (object) objects.push(object);
}

const byKind = {};
for (const object of objects) {
  const key = `${object.apiVersion} ${object.kind}`;
  const Model = models[key] ?? fail(`unexpected object ${key} ${object.metadata?.name}`);
  try {
    new Model(object).validate();
  } catch (error) {
    fail(`${key} ${object.metadata?.name}: ${error.message}`);
  }
  expect(!byKind[object.kind], `more than one ${object.kind}`);
  byKind[object.kind] = object;
  console.log(`schema ok: ${key} ${object.metadata.name}`);
}
for (const kind of ["Deployment", "Service", "HorizontalPodAutoscaler", "PodDisruptionBudget"])
  expect(byKind[kind], `no ${kind}`);

const { Deployment: deployment, Service: service, HorizontalPodAutoscaler: hpa, PodDisruptionBudget: pdb } = byKind;
checkDeployment(deployment);
const podLabels = deployment.spec.template.metadata.labels;
expect(service.spec.ports.some((p) => p.port === 8081 && (p.protocol ?? "TCP") === "TCP"), "Service port 8081/TCP");
expect(matches(service.spec.selector, podLabels) && Object.keys(service.spec.selector ?? {}).length > 0,
  "the Service selects no dhgreetd pod");
expect(hpa.spec.scaleTargetRef.kind === "Deployment" && hpa.spec.scaleTargetRef.name === deployment.metadata.name,
  "the HPA does not scale the Deployment");
expect(hpa.spec.metrics?.some((m) => m.type === "Resource" && m.resource?.name === "cpu"), "the HPA does not scale on CPU");
expect(hpa.spec.minReplicas >= 2, "the HPA lets the Deployment go below 2 replicas");
expect(matches(pdb.spec.selector.matchLabels, podLabels), "the PodDisruptionBudget selects no dhgreetd pod");

// The schemas are live: a wrong type and a missing required field are refused.
const broken = structuredClone(deployment);
broken.spec.replicas = "three";
expect(schemaRefuses(Deployment, broken), "the schema check accepted replicas: \"three\"");
const headless = structuredClone(service);
delete headless.spec.ports[0].port;
expect(schemaRefuses(Service, headless), "the schema check accepted a Service port without a number");
console.log("manifests ok");
