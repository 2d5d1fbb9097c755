// The editor is the largest part of the front end, so it is loaded the first time one is shown.
import { lazy, Suspense, type ComponentProps } from "react";
import { Loading } from "./ui";

const Editor = lazy(() => import("./CodeEditor"));

export function CodeEditor(props: ComponentProps<typeof Editor>) {
  return (
    <Suspense fallback={<Loading />}>
      <Editor {...props} />
    </Suspense>
  );
}
